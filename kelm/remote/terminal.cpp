#include "kelm/remote/terminal.hpp"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "kelm/base/files.hpp"

namespace kelm::remote {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

struct Target {
  bool tls = false;
  std::string host, port, hostHeader, path;
};

std::optional<Target> split(const std::string& url) {
  Target t;
  std::string rest;
  if (url.starts_with("wss://")) t.tls = true, rest = url.substr(6);
  else if (url.starts_with("ws://")) rest = url.substr(5);
  else return std::nullopt;
  auto slash = rest.find_first_of("/?");
  t.hostHeader = rest.substr(0, slash);
  t.path = slash == std::string::npos ? "/" : rest.substr(slash);
  if (t.path.starts_with("?")) t.path.insert(0, "/");
  const std::string& a = t.hostHeader;
  if (a.starts_with('[')) {
    auto close = a.find(']');
    if (close == std::string::npos) return std::nullopt;
    t.host = a.substr(1, close - 1);
    if (close + 1 < a.size() && a[close + 1] == ':') t.port = a.substr(close + 2);
  } else {
    auto colon = a.rfind(':');
    t.host = a.substr(0, colon);
    if (colon != std::string::npos) t.port = a.substr(colon + 1);
  }
  if (t.host.empty()) return std::nullopt;
  if (t.port.empty()) t.port = t.tls ? "443" : "80";
  return t;
}

}  // namespace

struct TerminalConn::Impl {
  virtual ~Impl() = default;
  virtual Result<> send(std::string_view data, bool binary) = 0;
  virtual void close(int code) = 0;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<TerminalMessage> inbox;
  bool ended = false;
  std::optional<int> closeCode;
  std::string endError;
};

namespace {

template <class WS>
struct Conn : TerminalConn::Impl {
  asio::io_context io{1};
  std::unique_ptr<ssl::context> tls;
  std::unique_ptr<WS> ws;
  std::mutex writeMu;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};

  ~Conn() override {
    asio::post(io, [this] {
      if (ws) beast::get_lowest_layer(*ws).close();
    });
    work.reset();
    thread.join();
  }

  asio::awaitable<std::expected<void, DialError>> connect(Target t, DialOptions o) {
    tcp::resolver resolver(io);
    auto [rec, endpoints] = co_await resolver.async_resolve(t.host, t.port, nothrow);
    if (rec) co_return std::unexpected(DialError{Error("cannot resolve " + t.host + ": " + rec.message()), 0});
    auto& stream = beast::get_lowest_layer(*ws);
    stream.expires_after(o.timeout);
    auto [cec, ep] = co_await stream.async_connect(endpoints, nothrow);
    if (cec) co_return std::unexpected(DialError{Error("cannot connect to " + t.hostHeader + ": " + cec.message()), 0});
    if constexpr (!std::is_same_v<WS, websocket::stream<beast::tcp_stream>>) {
      SSL_set_tlsext_host_name(ws->next_layer().native_handle(), t.host.c_str());
      ws->next_layer().set_verify_callback(ssl::host_name_verification(t.host));
      auto [hec] = co_await ws->next_layer().async_handshake(ssl::stream_base::client, nothrow);
      if (hec) co_return std::unexpected(DialError{Error("tls with " + t.hostHeader + ": " + hec.message()), 0});
    }
    ws->set_option(websocket::stream_base::decorator([o](websocket::request_type& req) {
      if (!o.subprotocol.empty()) req.set(beast::http::field::sec_websocket_protocol, o.subprotocol);
      for (const auto& [k, v] : o.headers) req.set(k, v);
    }));
    websocket::response_type res;
    auto [wec] = co_await ws->async_handshake(res, t.hostHeader, t.path, nothrow);
    if (wec) {
      int status = res.result_int() == 101 ? 0 : int(res.result_int());
      co_return std::unexpected(DialError{Error("websocket handshake: " + wec.message()), status});
    }
    stream.expires_never();
    ws->set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    // A terminal's screens may be large: no limit on one message.
    ws->read_message_max(0);
    co_return std::expected<void, DialError>{};
  }

  asio::awaitable<void> readLoop() {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws->async_read(buffer, nothrow);
      std::lock_guard lk(mu);
      if (ec) {
        ended = true;
        if (ec == websocket::error::closed) closeCode = int(ws->reason().code);
        else endError = ec.message();
        cv.notify_all();
        co_return;
      }
      inbox.push_back(TerminalMessage{ws->got_binary(), beast::buffers_to_string(buffer.data())});
      buffer.consume(buffer.size());
      cv.notify_all();
    }
  }

  Result<> send(std::string_view data, bool binary) override {
    std::lock_guard lk(writeMu);
    auto done = asio::co_spawn(
        io,
        [this, copy = std::string(data), binary]() -> asio::awaitable<Result<>> {
          ws->binary(binary);
          auto [ec, n] = co_await ws->async_write(asio::buffer(copy), nothrow);
          if (ec) co_return fail("terminal write: " + ec.message());
          co_return Result<>{};
        },
        asio::use_future);
    if (done.wait_for(std::chrono::seconds(15)) != std::future_status::ready) return fail("terminal write timed out");
    return done.get();
  }

  void close(int code) override {
    std::lock_guard lk(writeMu);
    auto done = asio::co_spawn(
        io,
        [this, code]() -> asio::awaitable<void> {
          websocket::close_reason cr(static_cast<websocket::close_code>(code));
          co_await ws->async_close(cr, nothrow);
        },
        asio::use_future);
    done.wait_for(std::chrono::seconds(2));
  }
};

template <class WS>
std::expected<std::unique_ptr<TerminalConn>, DialError> dialWith(std::unique_ptr<Conn<WS>> c, const Target& t,
                                                                 const DialOptions& o) {
  auto fut = asio::co_spawn(c->io, c->connect(t, o), asio::use_future);
  if (fut.wait_for(o.timeout + std::chrono::seconds(1)) != std::future_status::ready)
    return std::unexpected(DialError{Error("websocket handshake timed out"), 0});
  auto r = fut.get();
  if (!r) return std::unexpected(r.error());
  asio::co_spawn(c->io, c->readLoop(), [](std::exception_ptr) {});
  return std::make_unique<TerminalConn>(std::move(c));
}

}  // namespace

TerminalConn::TerminalConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TerminalConn::~TerminalConn() = default;

Result<> TerminalConn::send(std::string_view data, bool binary) { return impl_->send(data, binary); }
void TerminalConn::close(int code) { impl_->close(code); }

Result<TerminalMessage> TerminalConn::read(std::chrono::milliseconds timeout) {
  std::unique_lock lk(impl_->mu);
  if (!impl_->cv.wait_for(lk, timeout, [&] { return !impl_->inbox.empty() || impl_->ended; }))
    return fail("no terminal output in time");
  if (!impl_->inbox.empty()) {
    TerminalMessage m = std::move(impl_->inbox.front());
    impl_->inbox.pop_front();
    return m;
  }
  if (impl_->closeCode) return fail(fmt::format("the terminal closed with code {}", *impl_->closeCode));
  return fail("the terminal connection was lost: " + impl_->endError);
}

std::optional<int> TerminalConn::closedWith() const {
  std::lock_guard lk(impl_->mu);
  return impl_->closeCode;
}

std::expected<std::unique_ptr<TerminalConn>, DialError> dialTerminal(const DialOptions& o) {
  auto t = split(o.url);
  if (!t) return std::unexpected(DialError{Error("not a terminal address"), 0});
  if (!t->tls) {
    using WS = websocket::stream<beast::tcp_stream>;
    auto c = std::make_unique<Conn<WS>>();
    c->ws = std::make_unique<WS>(c->io);
    return dialWith(std::move(c), *t, o);
  }
  using WS = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
  auto c = std::make_unique<Conn<WS>>();
  c->tls = std::make_unique<ssl::context>(ssl::context::tls_client);
  c->tls->set_verify_mode(ssl::verify_peer);
  // The system's authorities, or the bundle SSL_CERT_FILE names, as for every outside call.
  boost::system::error_code ec;
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) c->tls->load_verify_file(ca, ec);
  else c->tls->set_default_verify_paths(ec);
  if (ec) return std::unexpected(DialError{Error("tls: " + ec.message()), 0});
  c->ws = std::make_unique<WS>(c->io, *c->tls);
  return dialWith(std::move(c), *t, o);
}

Result<> Resize(TerminalConn& conn, int columns, int rows) {
  return conn.send("1" + Json{{"columns", columns}, {"rows", rows}}.dump(), true);
}

}  // namespace kelm::remote
