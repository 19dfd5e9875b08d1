/*
 * Opens ws and wss connections with Beast and wraps them as `WsStream` objects whose operations
 * run as the core's tasks. `ws_connect` checks its arguments, resolves the host, connects, adds
 * TLS for wss and then does the WebSocket upgrade. The resulting `Stream` passes each read, write
 * and close through `from_asio` to a private coroutine that keeps the stream alive. Writes and
 * closes run beside a timer that aborts the connection at their limit, while a read waits without
 * one.
 */
#include "desktop/core/ws.hpp"

#include "desktop/core/net/asio.hpp"
#include "desktop/core/net/tls.hpp"

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace varlith::core {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace {

Error io_error(const boost::system::error_code& ec) { return Error{io_error_text(ec), {}, {}}; }

// `Next` is the layer under the WebSocket: TCP for ws, TLS over TCP for wss. Objects must be owned
// by a `shared_ptr`, since the operations call `shared_from_this` and the timers take a weak
// pointer.
template <class Next>
class Stream final : public WsStream, public std::enable_shared_from_this<Stream<Next>> {
 public:
  template <class... A>
  explicit Stream(A&&... a) : ws_(std::forward<A>(a)...) {}

  websocket::stream<Next>& ws() { return ws_; }

  Task<Result<WsMessage>> read() override { co_return co_await from_asio(read_frame(this->shared_from_this())); }

  Task<Result<void>> write(bool binary, std::string data, std::chrono::milliseconds limit) override {
    co_return co_await from_asio(write_frame(this->shared_from_this(), binary, std::move(data), limit));
  }

  Task<Result<void>> close(std::optional<std::uint16_t> code, std::string reason,
                           std::chrono::milliseconds limit) override {
    co_return co_await from_asio(close_frame(this->shared_from_this(), code, std::move(reason), limit));
  }

  // Beast calls the hook from inside a read, so a ping goes unseen while no read is running. The
  // payload view ends with the call; a hook must copy what it wants to keep.
  void on_control(std::function<void(WsControl, std::string_view)> hook) override {
    ws_.control_callback([hook = std::move(hook)](websocket::frame_type k, beast::string_view payload) {
      const WsControl c = k == websocket::frame_type::ping   ? WsControl::Ping
                          : k == websocket::frame_type::pong ? WsControl::Pong
                                                             : WsControl::Close;
      hook(c, std::string_view(payload.data(), payload.size()));
    });
  }

  void abort() override {
    // Errors are dropped so that this can run on a connection that has already failed. No close
    // frame is sent.
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  // Each operation holds the stream (`self`) until it ends, also after the
  // task that asked for it was dropped.
  asio::awaitable<Result<WsMessage>> read_frame([[maybe_unused]] std::shared_ptr<Stream> self) {
    // Beast appends to the buffer, so without the clear a message would begin with the one before
    // it. Sharing `buf_` also means one read at a time.
    buf_.clear();
    boost::system::error_code ec;
    co_await ws_.async_read(buf_, asio::redirect_error(asio::use_awaitable, ec));
    // Beast reports the peer's close as an error code; here it becomes a message, so callers can
    // tell an orderly end from a broken connection.
    if (ec == websocket::error::closed) {
      WsMessage m;
      m.kind = WsMessage::Close;
      const auto& r = ws_.reason();
      m.code = r.code == websocket::close_code::none ? 1005 : static_cast<std::uint16_t>(r.code);
      m.reason = std::string(r.reason.data(), r.reason.size());
      co_return m;
    }
    if (ec) co_return fail(io_error(ec));
    WsMessage m;
    m.kind = ws_.got_text() ? WsMessage::Text : WsMessage::Binary;
    m.data = beast::buffers_to_string(buf_.data());
    co_return m;
  }

  asio::awaitable<Result<void>> write_frame([[maybe_unused]] std::shared_ptr<Stream> self, bool binary, std::string data,
                                            std::chrono::milliseconds limit) {
    // `data` lives in this coroutine's frame, so the buffer handed to Beast stays valid until the
    // write ends.
    auto guard = arm(limit);
    ws_.binary(binary);
    boost::system::error_code ec;
    co_await ws_.async_write(asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
    guard->cancel();
    if (ec) co_return fail(io_error(ec));
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> close_frame([[maybe_unused]] std::shared_ptr<Stream> self, std::optional<std::uint16_t> code,
                                            std::string reason, std::chrono::milliseconds limit) {
    auto guard = arm(limit);
    websocket::close_reason cr;
    // Without a code `cr` keeps its default, which Beast sends as a frame with no payload;
    // `reason` is then ignored.
    if (code) cr = websocket::close_reason(static_cast<websocket::close_code>(*code), reason);
    boost::system::error_code ec;
    co_await ws_.async_close(cr, asio::redirect_error(asio::use_awaitable, ec));
    guard->cancel();
    if (ec) co_return fail(io_error(ec));
    co_return Result<void>{};
  }

  // A timer that drops the connection when the operation outlasts it.
  std::shared_ptr<asio::steady_timer> arm(std::chrono::milliseconds limit) {
    auto t = std::make_shared<asio::steady_timer>(ws_.get_executor(), limit);
    // The handler holds the timer, keeping it alive until it fires or is cancelled, but holds the
    // stream weakly, so a running timer does not keep a connection open. A cancel arrives as an
    // error and leaves the socket alone.
    t->async_wait([w = this->weak_from_this(), t](boost::system::error_code ec) {
      if (ec) return;
      if (auto s = w.lock()) s->abort();
    });
    return t;
  }

  websocket::stream<Next> ws_;
  beast::flat_buffer buf_;
};

using Plain = Stream<beast::tcp_stream>;
using Tls = Stream<beast::ssl_stream<beast::tcp_stream>>;

// Needs the lower layers already connected. The deadline set by `connect` still runs here and is
// lifted only on success.
template <class S>
asio::awaitable<Result<void>> handshake(S& s, const Url& url, const WsConnectOptions& o) {
  auto& ws = s.ws();
  ws.read_message_max(kWsMessageMax);
  ws.set_option(websocket::stream_base::decorator([sub = o.subprotocol, headers = o.headers](websocket::request_type& req) {
    req.set(bhttp::field::user_agent, kUserAgent);
    if (sub) req.set(bhttp::field::sec_websocket_protocol, *sub);
    // `insert` adds a field where `set` would replace one, so the caller's headers keep their
    // order and repeated names survive.
    for (auto& [k, v] : headers) req.insert(k, v);
  }));
  websocket::response_type res;
  boost::system::error_code ec;
  const std::string target = url.path + (url.query ? "?" + *url.query : "");
  co_await ws.async_handshake(res, url.authority(), target, asio::redirect_error(asio::use_awaitable, ec));
  // Beast fills `res` also when the server refuses the upgrade, so a 401 can be passed on as a
  // status.
  if (ec == websocket::error::upgrade_declined) co_return fail(status_error(static_cast<std::uint16_t>(res.result_int())));
  if (ec) co_return fail(io_error(ec));
  // The stream has its own timeouts from here; the connect's must not fire.
  beast::get_lowest_layer(ws).expires_never();
  co_return Result<void>{};
}

asio::awaitable<Result<std::shared_ptr<WsStream>>> connect(Url url, WsConnectOptions o) {
  if (url.scheme != "ws" && url.scheme != "wss") co_return fail("URL scheme is not allowed");
  if (url.host.empty()) co_return fail("empty host");
  if (o.subprotocol && !valid_header_value(*o.subprotocol)) co_return fail("invalid header value");
  for (auto& [k, v] : o.headers)
    if (!valid_header_value(v)) co_return fail("invalid header value");

  auto ex = co_await asio::this_coro::executor;
  // An absolute instant, so time spent resolving comes off what the later steps have: after 2 s of
  // a 15 s limit, 13 s remain.
  const auto deadline = std::chrono::steady_clock::now() + o.limit;
  tcp::resolver res(ex);
  boost::system::error_code ec;
  auto found = co_await res.async_resolve(url.host, std::to_string(url.effective_port()),
                                          asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(io_error(ec));

  if (url.scheme == "ws") {
    auto s = std::make_shared<Plain>(ex);
    auto& low = beast::get_lowest_layer(s->ws());
    low.expires_at(deadline);
    co_await low.async_connect(found, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(io_error(ec));
    auto h = co_await handshake(*s, url, o);
    if (!h) co_return fail(h.error());
    co_return std::shared_ptr<WsStream>(s);
  }
  auto s = std::make_shared<Tls>(ex, http_tls_context());
  auto& low = beast::get_lowest_layer(s->ws());
  // The expiry sits on the TCP layer, so it also covers the TLS and WebSocket handshakes, which
  // read and write through it.
  low.expires_at(deadline);
  co_await low.async_connect(found, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(io_error(ec));
  auto& tls = s->ws().next_layer();
  // The name is sent in the first TLS message, so it has to be set before the handshake.
  if (!SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str())) co_return fail("invalid host name for TLS");
  tls.set_verify_callback(ssl::host_name_verification(url.host));
  co_await tls.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(io_error(ec));
  auto h = co_await handshake(*s, url, o);
  if (!h) co_return fail(h.error());
  co_return std::shared_ptr<WsStream>(s);
}

}  // namespace

Task<Result<std::shared_ptr<WsStream>>> ws_connect(Url url, WsConnectOptions o) {
  co_return co_await from_asio(connect(std::move(url), std::move(o)));
}

}  // namespace varlith::core
