// Dialling a relay once to see that it is one and knows our token.
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
// Asio's TLS implementation is compiled here, the one place that uses it so far.
#include <boost/asio/ssl/impl/src.hpp>

#include "kelm/base/format.hpp"
#include "kelm/relay/relay.hpp"

namespace kelm::relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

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

template <class WS>
asio::awaitable<void> handshakeAndClose(WS& ws, const Target& t, const std::string& auth, const std::string& server,
                                        std::chrono::steady_clock::time_point deadline, Result<std::string>& out) {
  ws.set_option(websocket::stream_base::decorator(
      [auth](websocket::request_type& req) { req.set(beast::http::field::authorization, auth); }));
  websocket::stream_base::timeout to{};
  to.handshake_timeout = std::max<std::chrono::steady_clock::duration>(deadline - std::chrono::steady_clock::now(),
                                                                       std::chrono::milliseconds(1));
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
  std::string announced(res["X-Relay-URL"]);
  if (trim(announced).empty()) {
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
    out = fail(server + " answered, but not as a varlith relay");
    co_return;
  }
  out = std::string(trim(announced));
  websocket::close_reason checked(websocket::close_code::normal, "checked");
  auto [cec] = co_await ws.async_close(checked, asio::as_tuple(asio::use_awaitable));
  (void)cec;
}

asio::awaitable<void> dial(Target t, std::string auth, std::string server,
                           std::chrono::steady_clock::time_point deadline, ssl::context& tls,
                           Result<std::string>& out) {
  auto ex = co_await asio::this_coro::executor;
  auto unreachable = [&](const beast::error_code& ec) {
    out = fail("could not reach the relay at " + server + ": " + ec.message());
  };
  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(t.host, t.port, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return unreachable(rec);
  if (t.tls) {
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(ex, tls);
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
    co_await handshakeAndClose(ws, t, auth, server, deadline, out);
  } else {
    websocket::stream<beast::tcp_stream> ws(ex);
    auto& tcpStream = beast::get_lowest_layer(ws);
    tcpStream.expires_at(deadline);
    auto [cec, ep] = co_await tcpStream.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    (void)ep;
    if (cec) co_return unreachable(cec);
    tcpStream.expires_never();
    co_await handshakeAndClose(ws, t, auth, server, deadline, out);
  }
}

}  // namespace

Result<std::string> Check(std::string_view server, std::string_view token, std::chrono::milliseconds limit) {
  auto url = ConnectURL(server);
  if (!url) return fail(url.error());
  std::string given(server);
  Target t = splitConnectURL(*url);
  ssl::context tls(ssl::context::tls_client);
  tls.set_default_verify_paths();
  asio::io_context io;
  auto deadline = std::chrono::steady_clock::now() + limit;
  Result<std::string> out = fail("could not reach the relay at " + given + ": timed out");
  std::string auth = "Bearer " + std::string(trim(token));
  asio::co_spawn(io, dial(t, auth, given, deadline, tls, out), asio::detached);
  // Name resolution has no time limit of its own; the whole check has one.
  io.run_until(deadline + std::chrono::milliseconds(500));
  return out;
}

}  // namespace kelm::relay
