// The relay client: dialling the relay, the relay child that serves every
// stream the relay opens, and the one-time check of an address and token.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
// Asio's TLS implementation is compiled here, the one place that uses it so far.
#include <boost/asio/ssl/impl/src.hpp>

#include "kelm/base/format.hpp"
#include "kelm/relay/relay.hpp"
#include "kelm/relay/wsconn.hpp"

namespace kelm::relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace internal;
using PlainWS = websocket::stream<beast::tcp_stream>;
using TlsWS = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct Target {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string hostHeader;
  std::string path;
};

// Splits the address ConnectURL made (it is well formed by then).
Target splitConnectURL(const std::string& url) {
  Target t;
  auto sep = url.find("://");
  t.tls = url.compare(0, sep, "wss") == 0;
  std::string rest = url.substr(sep + 3);
  auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  t.path = rest.substr(slash);
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  t.hostHeader = authority;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    t.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) t.port = authority.substr(close + 2);
  } else {
    auto colon = authority.rfind(':');
    t.host = authority.substr(0, colon);
    if (colon != std::string::npos) t.port = authority.substr(colon + 1);
  }
  if (t.port.empty()) t.port = t.tls ? "443" : "80";
  return t;
}

// A dialled relay: the WebSocket, still on the I/O context that dialled it.
struct Dialled {
  std::unique_ptr<asio::io_context> io;
  std::unique_ptr<ssl::context> tls;
  std::unique_ptr<PlainWS> plain;
  std::unique_ptr<TlsWS> secure;
  std::string announced;
};

template <class WS>
asio::awaitable<void> handshake(WS& ws, const Target& t, const std::string& auth, const std::string& server,
                                Clock::time_point deadline, Result<std::string>& out) {
  ws.set_option(websocket::stream_base::decorator(
      [auth](websocket::request_type& req) { req.set(beast::http::field::authorization, auth); }));
  websocket::stream_base::timeout to{};
  to.handshake_timeout = std::max<Clock::duration>(deadline - Clock::now(), std::chrono::milliseconds(1));
  to.idle_timeout = websocket::stream_base::none();
  to.keep_alive_pings = false;
  ws.set_option(to);
  websocket::response_type res;
  auto [ec] = co_await ws.async_handshake(res, t.hostHeader, t.path, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    if (res.result_int() == 401) out = fail("the relay at " + server + " does not know this token");
    else out = fail("could not reach the relay at " + server + ": " + ec.message());
    co_return;
  }
  std::string announced(trim(res["X-Relay-URL"]));
  if (announced.empty()) {
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
    out = fail(server + " answered, but not as a varlith relay");
    co_return;
  }
  out = announced;
}

asio::awaitable<void> dialOn(Dialled& d, Target t, std::string auth, std::string server, Clock::time_point deadline,
                             Result<std::string>& out) {
  auto ex = co_await asio::this_coro::executor;
  auto unreachable = [&](const beast::error_code& ec) {
    out = fail("could not reach the relay at " + server + ": " + ec.message());
  };
  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(t.host, t.port, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return unreachable(rec);
  if (t.tls) {
    d.secure = std::make_unique<TlsWS>(ex, *d.tls);
    auto& ws = *d.secure;
    auto& tcpStream = beast::get_lowest_layer(ws);
    tcpStream.expires_at(deadline);
    auto [cec, ep] = co_await tcpStream.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    (void)ep;
    if (cec) co_return unreachable(cec);
    SSL_set_tlsext_host_name(ws.next_layer().native_handle(), t.host.c_str());
    ws.next_layer().set_verify_mode(ssl::verify_peer);
    ws.next_layer().set_verify_callback(ssl::host_name_verification(t.host));
    auto [hec] = co_await ws.next_layer().async_handshake(ssl::stream_base::client,
                                                           asio::as_tuple(asio::use_awaitable));
    if (hec) co_return unreachable(hec);
    tcpStream.expires_never();
    co_await handshake(ws, t, auth, server, deadline, out);
  } else {
    d.plain = std::make_unique<PlainWS>(ex);
    auto& ws = *d.plain;
    auto& tcpStream = beast::get_lowest_layer(ws);
    tcpStream.expires_at(deadline);
    auto [cec, ep] = co_await tcpStream.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    (void)ep;
    if (cec) co_return unreachable(cec);
    tcpStream.expires_never();
    co_await handshake(ws, t, auth, server, deadline, out);
  }
}

// Opens the WebSocket to the relay; the time limit covers the opening only.
Result<std::unique_ptr<Dialled>> dial(std::string_view server, std::string_view token,
                                      std::chrono::milliseconds limit) {
  auto url = ConnectURL(server);
  if (!url) return fail(url.error());
  std::string given(server);
  Target t = splitConnectURL(*url);
  auto d = std::make_unique<Dialled>();
  d->io = std::make_unique<asio::io_context>();
  d->tls = std::make_unique<ssl::context>(ssl::context::tls_client);
  d->tls->set_default_verify_paths();
  auto deadline = Clock::now() + limit;
  Result<std::string> out = fail("could not reach the relay at " + given + ": timed out");
  std::string auth = "Bearer " + std::string(trim(token));
  bool finished = false;
  // A refused handshake leaves its timer armed: the dial's end stops the loop.
  asio::co_spawn(*d->io, dialOn(*d, t, auth, given, deadline, out), [&](std::exception_ptr) {
    finished = true;
    d->io->stop();
  });
  // Name resolution has no time limit of its own; the whole dial has one.
  d->io->run_until(deadline + std::chrono::milliseconds(500));
  if (!finished) return fail(out.error());
  if (!out) return fail(out.error());
  d->announced = *out;
  return d;
}

}  // namespace

Result<std::string> Check(std::string_view server, std::string_view token, std::chrono::milliseconds limit) {
  auto d = dial(server, token, limit);
  if (!d) return fail(d.error());
  auto closeChecked = [](auto& ws, asio::io_context& io) {
    ws.async_close(websocket::close_reason(websocket::close_code::normal, "checked"), [](beast::error_code) {});
    io.restart();
    io.run_for(std::chrono::seconds(2));
  };
  if ((*d)->plain) closeChecked(*(*d)->plain, *(*d)->io);
  else closeChecked(*(*d)->secure, *(*d)->io);
  return (*d)->announced;
}

MuxConfig ClientMuxConfig() {
  MuxConfig c;
  c.oddIDs = false;  // the relay opens the streams, numbered 1, 3, 5, ...
  // A stream's window stays within the 256 KiB the relay's multiplexer
  // settings allow (the default), however bulky a visitor's transfer.
  return c;
}

Result<> Run(std::string_view server, std::string_view token, const std::string& target, std::FILE* out,
             std::chrono::milliseconds limit) {
  auto d = dial(server, token, limit);
  if (!d) return fail(d.error());
  MuxConfig cfg = ClientMuxConfig();
  std::unique_ptr<Transport> t;
  if ((*d)->plain)
    t = std::make_unique<WsTransport<PlainWS>>(std::move((*d)->io), std::move((*d)->plain), cfg.writeTimeout);
  else
    t = std::make_unique<WsTransport<TlsWS>>(std::move((*d)->io), std::move((*d)->secure), cfg.writeTimeout);
  auto session = Session::Start(std::move(t), cfg);
  std::fprintf(out, "relay url: %s\n", (*d)->announced.c_str());
  std::fflush(out);
  while (true) {
    auto st = session->accept();
    if (!st) {
      session->close();
      return fail("the relay connection closed: " + st.error().message());
    }
    std::thread([st = *st, target] {
      int fd = DialTCP(target, std::chrono::seconds(5));
      if (fd < 0) return st->reset();
      pipeStream(st, fd);
    }).detach();
  }
}

int DialTCP(const std::string& target, std::chrono::milliseconds limit) {
  auto colon = target.rfind(':');
  if (colon == std::string::npos) return -1;
  std::string host = target.substr(0, colon), port = target.substr(colon + 1);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = res; a && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      bool ok = false;
      if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, int(limit.count())) == 1) {
          int err = 0;
          socklen_t len = sizeof err;
          ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
      }
      if (!ok) {
        ::close(fd);
        fd = -1;
      }
    }
  }
  ::freeaddrinfo(res);
  if (fd >= 0) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

namespace internal {

// A bulk body moves in pieces this large: each costs a frame and a trip
// through the transport.
constexpr std::size_t kPipeChunk = 256 * 1024;

void pipeStream(const std::shared_ptr<Stream>& st, int fd) {
  // The stream's bytes into the connection; the connection's end half-closes
  // its sending side so the other end sees the request is complete.
  std::thread in([st, fd] {
    std::string buf;
    while (true) {
      auto n = st->read(buf);
      if (!n) {
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
      if (*n == 0) break;
      const char* p = buf.data();
      std::size_t left = *n;
      while (left > 0) {
        ssize_t w = ::send(fd, p, left, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          st->reset();
          ::shutdown(fd, SHUT_RDWR);
          return;
        }
        p += w;
        left -= std::size_t(w);
      }
    }
    ::shutdown(fd, SHUT_WR);
  });
  // Each piece is handed to the stream whole, so a fresh string takes the next.
  std::string buf;
  while (true) {
    ssize_t n = 0;
    int err = 0;
    buf.resize_and_overwrite(kPipeChunk, [&](char* p, std::size_t room) {
      n = ::recv(fd, p, room, 0);
      if (n < 0) err = errno;
      return n > 0 ? std::size_t(n) : 0;
    });
    if (n < 0 && err == EINTR) continue;
    if (n < 0) {
      st->reset();
      break;
    }
    if (n == 0) {
      st->closeWrite();
      break;
    }
    if (!st->give(std::move(buf))) {
      ::shutdown(fd, SHUT_RDWR);
      break;
    }
  }
  in.join();
  ::close(fd);
  st->close();
}

}  // namespace internal
}  // namespace kelm::relay
