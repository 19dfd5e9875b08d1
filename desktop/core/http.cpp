/*
 * Sends one HTTP/1.1 request per call over pooled plain or TLS connections and returns the answer
 * whole or through a sink. Both public senders run send, which checks the request, takes an idle
 * connection or has connect open one, and lets exchange write the request and read the answer. A
 * connection goes back to the pool only after a complete exchange that allows reuse. The InFlight
 * record is shared by the awaiting task and the coroutine, so that a dropped task can close the
 * socket. Trouble before the head is complete comes back as an error, later trouble as the
 * answer's body_error.
 */
#include "desktop/core/http.hpp"
#include "desktop/core/http_stream.hpp"
#include "desktop/core/net/asio.hpp"
#include "desktop/core/net/tls.hpp"

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <variant>

namespace varlith::core {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

std::uint16_t Url::effective_port() const {
  if (port) return *port;
  return scheme == "https" || scheme == "wss" ? 443 : 80;
}

std::string Url::authority() const {
  std::string h = ipv6() ? "[" + host + "]" : host;
  if (port) h += ":" + std::to_string(*port);
  return h;
}

std::string Url::text() const {
  std::string s = scheme + "://" + authority() + path;
  if (query) s += "?" + *query;
  if (fragment) s += "#" + *fragment;
  return s;
}

std::optional<Url> parse_url(std::string_view t) {
  Url u;
  auto colon = t.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (char c : t.substr(0, colon))
    u.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  t.remove_prefix(colon + 3);
  std::size_t end = t.find_first_of("/?#");
  std::string_view auth = t.substr(0, end);
  t = end == std::string_view::npos ? std::string_view{} : t.substr(end);
  // User info is dropped. The last @ counts, so "a@b@host" still gives the host "host".
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  std::string_view port;
  if (auth.starts_with("[")) {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.host = std::string(auth.substr(1, close - 1));
    auto rest = auth.substr(close + 1);
    if (rest.starts_with(":")) port = rest.substr(1);
    else if (!rest.empty()) return std::nullopt;
  } else {
    auto c = auth.rfind(':');
    u.host = std::string(auth.substr(0, c));
    if (c != std::string_view::npos) port = auth.substr(c + 1);
  }
  for (auto& c : u.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // An empty port, as in "host:", counts as no port.
  if (!port.empty()) {
    unsigned v = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
      // Checked after each digit, so v is at most 65535 * 10 + 9 and cannot wrap.
      if (v > 65535) return std::nullopt;
    }
    if (!((u.scheme == "http" || u.scheme == "ws") && v == 80) && !((u.scheme == "https" || u.scheme == "wss") && v == 443))
      u.port = static_cast<std::uint16_t>(v);
  }
  // The fragment must be cut before the query, since a ? behind the # belongs to it: "/a#b?c" has
  // the fragment "b?c" and no query.
  if (auto h = t.find('#'); h != std::string_view::npos) {
    u.fragment = std::string(t.substr(h + 1));
    t = t.substr(0, h);
  }
  if (auto q = t.find('?'); q != std::string_view::npos) {
    u.query = std::string(t.substr(q + 1));
    t = t.substr(0, q);
  }
  u.path = t.empty() ? "/" : std::string(t);
  return u;
}

// Names match in any case and the first of several wins. An absent header reads the same as an
// empty one.
std::string HttpResponse::header(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (beast::iequals(k, name)) return v;
  return {};
}

namespace {

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// A connection with the bytes received on it but not yet parsed. The buffer has to stay with its
// stream between exchanges, since a read may take in more than the current parser uses.
struct Conn {
  std::variant<std::unique_ptr<PlainStream>, std::unique_ptr<TlsStream>> s;
  beast::flat_buffer buf;
  beast::tcp_stream& lowest() {
    if (auto* p = std::get_if<0>(&s)) return **p;
    return beast::get_lowest_layer(*std::get<1>(s));
  }
};

// Holds the TLS settings and the idle connections. The mutex guards idle_; a connection that was
// taken belongs to its taker alone until it is given back.
class Client {
 public:
  Client() : tls_(ssl::context::tls_client) {
    boost::system::error_code ec;
    tls_.set_default_verify_paths(ec);
    tls_.set_verify_mode(ssl::verify_peer, ec);
    if (ec) {
      std::fprintf(stderr, "http client\n");
      std::abort();
    }
  }
  ssl::context& tls() { return tls_; }

  std::unique_ptr<Conn> take(const std::string& key) {
    std::lock_guard l(m_);
    auto it = idle_.find(key);
    if (it == idle_.end() || it->second.empty()) return nullptr;
    // The connection returned last goes out first: it has been idle the shortest, so the peer is
    // the least likely to have closed it.
    auto c = std::move(it->second.back());
    it->second.pop_back();
    return c;
  }
  void give(const std::string& key, std::unique_ptr<Conn> c) {
    std::lock_guard l(m_);
    auto& v = idle_[key];
    // Beyond 32 idle connections for a key, the one handed in is destroyed, which closes it.
    if (v.size() < 32) v.push_back(std::move(c));
  }

 private:
  ssl::context tls_;
  std::mutex m_;
  std::unordered_map<std::string, std::vector<std::unique_ptr<Conn>>> idle_;
};

// Made on first use and never deleted, so a coroutine still running while the process exits finds
// it alive.
Client& client() {
  static Client* c = new Client();
  return *c;
}

// Three codes share the timeout text. operation_aborted is among them, and connect also uses it
// for an abandoned flight.
std::string reason(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout || ec == asio::error::timed_out || ec == asio::error::operation_aborted)
    return "operation timed out";
  std::string m = ec.message();
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return m;
}

// The connection of an exchange in flight, for the task awaiting it: a task
// dropped mid-way (a limit, a cancelled job) closes it at once. Cancelling
// the Asio operation alone does not always reach it: between two steps of a
// composed operation (a header read in pieces, a TLS handshake) nothing is
// waiting to be told, and the next step would hold the connection until the
// exchange's own limit. Touched on the exchange's strand only.
struct InFlight {
  // Not owned, and set only while a Tracked object lives.
  beast::tcp_stream* stream = nullptr;
  bool abandoned = false;
  void abandon() {
    abandoned = true;
    if (stream) stream->close();
  }
};

// Names the stream as the one in flight while the object lives.
class Tracked {
 public:
  Tracked(InFlight& f, beast::tcp_stream& s) : f_(f) {
    f_.stream = &s;
    // Covers an abandon that came while no stream was tracked, when abandon() had nothing to
    // close.
    if (f_.abandoned) s.close();
  }
  ~Tracked() { f_.stream = nullptr; }
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;

 private:
  InFlight& f_;
};

// Means that no complete head was read. before_any_answer decides whether send may repeat the
// request on another connection.
struct Failure {
  std::string why;
  bool before_any_answer;  // a reused connection may have been closed by the peer
};

// Resolves, connects and, for https, shakes hands. On failure it returns null and leaves the
// reason in `why`.
asio::awaitable<std::unique_ptr<Conn>> connect(const Url& u, Clock::time_point deadline, std::string& why,
                                               InFlight& flight) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver res(ex);
  boost::system::error_code ec;
  // Fixed before the lookup, so time spent resolving shortens what is left for connecting.
  auto limit = std::min(deadline, Clock::now() + kConnectLimit);
  auto found = co_await res.async_resolve(u.host, std::to_string(u.effective_port()),
                                          asio::redirect_error(asio::use_awaitable, ec));
  // The lookup runs with no stream tracked, so an abandon during it shows only in the flag.
  if (ec || flight.abandoned) {
    why = reason(ec ? ec : asio::error::operation_aborted);
    co_return nullptr;
  }
  auto c = std::make_unique<Conn>();
  if (u.scheme == "https") {
    auto s = std::make_unique<TlsStream>(ex, client().tls());
    Tracked tracked(flight, beast::get_lowest_layer(*s));
    beast::get_lowest_layer(*s).expires_at(limit);
    co_await beast::get_lowest_layer(*s).async_connect(found, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      why = reason(ec);
      co_return nullptr;
    }
    // Names the host in the handshake, by which a server with several certificates picks the right
    // one.
    if (!SSL_set_tlsext_host_name(s->native_handle(), u.host.c_str())) {
      why = "invalid host name for TLS";
      co_return nullptr;
    }
    // verify_peer checks the certificate chain; this adds the match with the host name, and must
    // be in place before the handshake.
    s->set_verify_callback(ssl::host_name_verification(u.host));
    // The handshake may use all the time the exchange has left, not just the connect limit.
    beast::get_lowest_layer(*s).expires_at(deadline);
    co_await s->async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      why = reason(ec);
      co_return nullptr;
    }
    c->s = std::move(s);
  } else {
    auto s = std::make_unique<PlainStream>(ex);
    Tracked tracked(flight, *s);
    s->expires_at(limit);
    co_await s->async_connect(found, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      why = reason(ec);
      co_return nullptr;
    }
    c->s = std::move(s);
  }
  co_return c;
}

// Beast reads at most the buffer's free room per receive, and the head leaves
// it with a few hundred bytes: a body of megabytes would then cost thousands
// of receives, each with its own wake-up and timer re-arm.
void roomy(beast::flat_buffer& b) {
  constexpr std::size_t kRoom = std::size_t(1) << 16;
  // With 300 bytes left over from the head, the buffer grows to hold at least 300 + 65536.
  if (b.capacity() - b.size() < kRoom) b.reserve(b.size() + kRoom);
}

// Writes the request and reads one answer into `out`. A returned Failure means no complete head
// came; after the head, trouble goes through `broke` into out.body_error and the return is empty.
// `keep` turns true only once the body was read to its end, because leftover body bytes on a
// reused connection would be taken for the next answer.
template <class Stream>
asio::awaitable<std::optional<Failure>> exchange(Stream& s, Conn& c, bhttp::request<bhttp::string_body>& req,
                                      HttpResponse& out, bool& keep, std::uint64_t req_limit,
                                      const BodySink* sink) {
  boost::system::error_code ec;
  co_await bhttp::async_write(s, req, asio::redirect_error(asio::use_awaitable, ec));
  // A failed write counts as before any answer, which gives a pooled connection its second try.
  if (ec) co_return Failure{reason(ec), true};
  auto broke = [&](Error e) {
    out.body_error = error_with_cause("request or response body error", std::move(e));
    keep = false;
  };
  if (!sink) {
    bhttp::response_parser<bhttp::string_body> p;
    // The limit is the body's, so a head announcing more than it is an
    // answer whose body is refused, not a failure to send the request.
    p.body_limit(boost::none);
    co_await bhttp::async_read_header(s, c.buf, p, asio::redirect_error(asio::use_awaitable, ec));
    // An empty buffer means that not one byte of the answer came. A timeout is left out, since the
    // peer may have received the request and be working on it.
    if (ec) co_return Failure{reason(ec), c.buf.size() == 0 && ec != beast::error::timeout};
    out.status = static_cast<std::uint16_t>(p.get().result_int());
    for (auto& f : p.get()) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    if (auto n = p.content_length(); n && *n > req_limit) {
      broke(Error{reason(bhttp::error::body_limit), {}, {}});
      co_return std::nullopt;
    }
    // An answer that announces no length is held to the limit here, while it is read. If it runs
    // over, out.body stays empty.
    p.body_limit(req_limit);
    roomy(c.buf);
    co_await bhttp::async_read(s, c.buf, p, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      broke(Error{reason(ec), {}, {}});
      co_return std::nullopt;
    }
    out.body = std::move(p.get().body());
    keep = p.get().keep_alive();
    co_return std::nullopt;
  }
  // This parser writes into memory lent to it for each read, so the body passes through one 64 KiB
  // chunk instead of growing in a string.
  bhttp::response_parser<bhttp::buffer_body> p;
  p.body_limit(boost::none);
  co_await bhttp::async_read_header(s, c.buf, p, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Failure{reason(ec), c.buf.size() == 0 && ec != beast::error::timeout};
  out.status = static_cast<std::uint16_t>(p.get().result_int());
  for (auto& f : p.get()) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  // Other answers are still read to the end, without calling the sink, which lets their connection
  // be reused.
  const bool wanted = out.status >= 200 && out.status <= 299;
  std::vector<char> chunk(std::size_t(1) << 16);
  roomy(c.buf);
  while (!p.is_done()) {
    p.get().body().data = chunk.data();
    p.get().body().size = chunk.size();
    co_await bhttp::async_read_some(s, c.buf, p, asio::redirect_error(asio::use_awaitable, ec));
    // Only says that the lent chunk is full, which is progress and not a failure.
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      broke(Error{reason(ec), {}, {}});
      co_return std::nullopt;
    }
    // Beast lowers `size` to the room left: 65536 lent and 60000 left means 5536 bytes arrived.
    const std::size_t n = chunk.size() - p.get().body().size;
    if (wanted && n > 0)
      if (auto e = (*sink)(std::string_view(chunk.data(), n))) {
        broke(std::move(*e));
        co_return std::nullopt;
      }
  }
  keep = p.get().keep_alive();
  co_return std::nullopt;
}

}  // namespace

// Refusing CR and LF keeps a value from starting a header line of its own. The unsigned loop
// variable lets bytes from 0x80 up pass; as signed ones they would compare below 0x20.
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

ssl::context& http_tls_context() { return client().tls(); }
std::string io_error_text(const boost::system::error_code& ec) { return reason(ec); }

namespace {

// An Asio coroutine that owns all it uses: a task dropped while it runs
// leaves it to end on its own.
asio::awaitable<Result<HttpResponse>> send(HttpRequest rq, BodySink body_sink, std::shared_ptr<InFlight> flight) {
  const BodySink* sink = body_sink ? &body_sink : nullptr;
  // Taken once for connecting, sending, reading and a second attempt, so a retry gets no fresh
  // time.
  const auto deadline = Clock::now() + rq.timeout;
  const std::string url_text = rq.url.text();
  auto transport = [&](std::string why, HttpKind kind) {
    auto e = error_with_cause("error sending request for url (" + url_text + ")", Error{std::move(why), {}, {}});
    e.kind = kind;
    return fail(std::move(e));
  };
  if (rq.url.scheme != "http" && rq.url.scheme != "https")
    co_return transport("URL scheme is not allowed", HttpKind::Build);
  if (rq.url.host.empty()) co_return transport("empty host", HttpKind::Build);
  for (auto& [k, v] : rq.headers)
    if (!valid_header_value(v)) co_return transport("invalid header value", HttpKind::Build);

  bhttp::request<bhttp::string_body> req;
  req.method_string(rq.method);
  req.target(rq.url.path + (rq.url.query ? "?" + *rq.url.query : ""));
  req.version(11);
  req.set(bhttp::field::host, rq.url.authority());
  req.set(bhttp::field::user_agent, kUserAgent);
  for (auto& [k, v] : rq.headers) req.insert(k, v);
  // A POST goes out with "Content-Length: 0" even when its body is empty; a GET without a body
  // gets no length.
  if (!rq.body.empty() || rq.method == "POST" || rq.method == "PUT" || rq.method == "PATCH") {
    req.body() = rq.body;
    req.prepare_payload();
  }
  const std::string key = rq.url.scheme + "://" + rq.url.host + ":" + std::to_string(rq.url.effective_port());

  for (int attempt = 0; attempt < 2; ++attempt) {
    auto conn = client().take(key);
    const bool reused = conn != nullptr;
    if (!conn) {
      std::string why;
      conn = co_await connect(rq.url, deadline, why, *flight);
      if (!conn) co_return transport(why, HttpKind::Connect);
    }
    // Declared after conn, so on each way out it is destroyed first and the flight never points at
    // a freed stream.
    std::optional<Tracked> tracked(std::in_place, *flight, conn->lowest());
    conn->lowest().expires_at(deadline);
    HttpResponse out;
    bool keep = false;
    std::optional<Failure> f;
    if (auto* p = std::get_if<0>(&conn->s)) f = co_await exchange(**p, *conn, req, out, keep, rq.body_limit, sink);
    else f = co_await exchange(*std::get<1>(conn->s), *conn, req, out, keep, rq.body_limit, sink);
    if (f) {
      // A pooled connection the peer closed while idle fails before any
      // answer: the request was never seen, so it goes out once more fresh.
      if (reused && f->before_any_answer && Clock::now() < deadline) continue;
      co_return transport(f->why, Clock::now() >= deadline ? HttpKind::Timeout : HttpKind::Send);
    }
    // Tracking must end before the pool gets the connection; a late abandon could otherwise close
    // it under another exchange.
    tracked.reset();
    if (keep && !flight->abandoned) {
      // This exchange's deadline must not carry over into the idle time.
      conn->lowest().expires_never();
      client().give(key, std::move(conn));
    }
    co_return out;
  }
  co_return transport("connection closed", HttpKind::Send);
}

}  // namespace

namespace {

// Dropped with the task that awaits the exchange: its connection goes.
struct Abandon {
  // Shared because send may outlive the task that awaited it.
  std::shared_ptr<InFlight> flight = std::make_shared<InFlight>();
  Abandon() = default;
  Abandon(const Abandon&) = delete;
  // Runs after a normal end as well; by then no stream is tracked and only the flag changes.
  ~Abandon() { flight->abandon(); }
};

}  // namespace

Task<Result<HttpResponse>> http_send(HttpRequest rq) {
  Abandon abandon;
  co_return co_await from_asio(send(std::move(rq), nullptr, abandon.flight));
}

Task<Result<HttpResponse>> http_send_streamed(HttpRequest rq, BodySink sink) {
  // The sink belongs to the task: once the task is dropped, a chunk that
  // was already on its way ends the exchange instead of reaching it.
  struct Gate {
    BodySink sink;
    bool open = true;
  };
  // Held by both the task and the wrapped sink inside send, so shutting it on one side shows on
  // the other.
  auto gate = std::make_shared<Gate>(Gate{std::move(sink)});
  struct Shut {
    std::shared_ptr<Gate> g;
    ~Shut() {
      g->open = false;
      // Frees what the sink captured at once, even while the coroutine still holds the gate.
      g->sink = nullptr;
    }
  } shut{gate};
  // Named, not a temporary of the co_await: g++ 12 destroys those twice.
  BodySink gated = [gate](std::string_view chunk) -> std::optional<Error> {
    if (!gate->open) return Error{"abandoned", {}, {}};
    return gate->sink(chunk);
  };
  Abandon abandon;
  co_return co_await from_asio(send(std::move(rq), std::move(gated), abandon.flight));
}

}  // namespace varlith::core
