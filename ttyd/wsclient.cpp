#include "ttyd/wsclient.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

namespace kelm::ttyd {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

struct Url {
  std::string host;
  std::string port;
  std::string target;
  std::string host_header() const { return host + ":" + port; }
};

Result<Url> parse_url(std::string_view url, std::string_view scheme) {
  std::string prefix = std::string(scheme) + "://";
  if (!url.starts_with(prefix)) return fail(fmt::format("not a {} address: {}", prefix, url));
  url.remove_prefix(prefix.size());
  auto slash = url.find_first_of("/?");
  std::string_view authority = url.substr(0, slash);
  Url out;
  out.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  if (out.target.starts_with("?")) out.target.insert(0, "/");
  auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) {
    out.host = std::string(authority);
    out.port = "80";
  } else {
    out.host = std::string(authority.substr(0, colon));
    out.port = std::string(authority.substr(colon + 1));
  }
  if (out.host.empty()) return fail(fmt::format("no host in {}", url));
  return out;
}

template <typename T>
Result<T> wait_for(std::future<Result<T>>& f, std::chrono::milliseconds timeout, std::string_view what) {
  if (f.wait_for(timeout) != std::future_status::ready) return fail(fmt::format("{} timed out", what));
  try {
    return f.get();
  } catch (const std::exception& e) {
    return fail(fmt::format("{}: {}", what, e.what()));
  }
}

}  // namespace

struct WsClient::Impl {
  asio::io_context io{1};
  websocket::stream<beast::tcp_stream> ws{io};
  std::string subprotocol;
  std::atomic<int> pings{0};
  std::mutex write_mu;  // one caller's write at a time

  std::mutex mu;  // guards what follows
  std::condition_variable cv;
  std::deque<WsMessage> inbox;
  bool ended = false;
  std::optional<WsClose> close_status;
  std::string end_error;

  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};

  ~Impl() {
    asio::post(io, [this] { beast::get_lowest_layer(ws).close(); });
    work.reset();
    thread.join();
  }

  asio::awaitable<Result<void>> connect(Url url, WsDialOptions options) {
    tcp::resolver resolver(io);
    auto resolved = co_await resolver.async_resolve(url.host, url.port, nothrow);
    if (auto rec = std::get<0>(resolved)) co_return fail(fmt::format("cannot resolve {}: {}", url.host, rec.message()));
    auto endpoints = std::move(std::get<1>(resolved));
    auto& stream = beast::get_lowest_layer(ws);
    stream.expires_after(options.timeout);
    auto [cec, ep] = co_await stream.async_connect(endpoints, nothrow);
    if (cec) co_return fail(fmt::format("cannot connect to {}: {}", url.host_header(), cec.message()));

    std::string protocols;
    for (const auto& p : options.subprotocols) protocols += (protocols.empty() ? "" : ", ") + p;
    ws.set_option(websocket::stream_base::decorator([protocols, headers = options.headers](websocket::request_type& req) {
      if (!protocols.empty()) req.set(http::field::sec_websocket_protocol, protocols);
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    websocket::response_type res;
    const std::string host = url.host_header();
    auto [hec] = co_await ws.async_handshake(res, host, url.target, nothrow);
    if (hec) {
      if (res.result_int() != 0 && res.result() != http::status::switching_protocols) {
        co_return fail(fmt::format("handshake refused with status {}", res.result_int()));
      }
      co_return fail(fmt::format("handshake failed: {}", hec.message()));
    }
    stream.expires_never();
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    ws.control_callback([this](websocket::frame_type kind, std::string_view) {
      if (kind == websocket::frame_type::ping) ++pings;
    });
    subprotocol = std::string(res[http::field::sec_websocket_protocol]);
    co_return Result<void>{};
  }

  asio::awaitable<void> read_loop() {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws.async_read(buffer, nothrow);
      std::lock_guard lock(mu);
      if (ec) {
        ended = true;
        if (close_status) {
          // close() has recorded the answer already.
        } else if (ec == websocket::error::closed) {
          close_status = WsClose{static_cast<int>(ws.reason().code), std::string(ws.reason().reason.c_str())};
        } else {
          end_error = ec.message();
        }
        cv.notify_all();
        co_return;
      }
      inbox.push_back(WsMessage{ws.got_binary(), beast::buffers_to_string(buffer.data())});
      buffer.consume(buffer.size());
      cv.notify_all();
    }
  }
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}
WsClient::~WsClient() = default;

Result<std::unique_ptr<WsClient>> WsClient::dial(const WsDialOptions& options) {
  auto url = parse_url(options.url, "ws");
  if (!url) return fail(url.error());
  std::unique_ptr<WsClient> client(new WsClient());
  Impl& impl = *client->impl_;
  auto connected = asio::co_spawn(impl.io, impl.connect(*url, options), asio::use_future);
  auto r = wait_for(connected, options.timeout + std::chrono::seconds(1), "websocket handshake");
  if (!r) return fail(r.error());
  asio::co_spawn(impl.io, impl.read_loop(), [](std::exception_ptr) {});
  return client;
}

const std::string& WsClient::subprotocol() const { return impl_->subprotocol; }

Result<void> WsClient::send(std::string_view data, bool binary) {
  std::lock_guard lock(impl_->write_mu);
  Impl& impl = *impl_;
  auto written = asio::co_spawn(
      impl.io,
      [&impl, copy = std::string(data), binary]() -> asio::awaitable<Result<void>> {
        impl.ws.binary(binary);
        auto [ec, n] = co_await impl.ws.async_write(asio::buffer(copy), nothrow);
        if (ec) co_return fail(fmt::format("websocket write failed: {}", ec.message()));
        co_return Result<void>{};
      },
      asio::use_future);
  return wait_for(written, std::chrono::seconds(10), "websocket write");
}

Result<WsMessage> WsClient::read(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  if (!impl_->cv.wait_for(lock, timeout, [&] { return !impl_->inbox.empty() || impl_->ended; })) {
    return fail(fmt::format("no message within {} ms", timeout.count()));
  }
  if (!impl_->inbox.empty()) {
    WsMessage m = std::move(impl_->inbox.front());
    impl_->inbox.pop_front();
    return m;
  }
  if (impl_->close_status) return fail(fmt::format("connection closed with code {}", impl_->close_status->code));
  return fail(fmt::format("connection lost: {}", impl_->end_error));
}

Result<WsClose> WsClient::wait_closed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  if (!impl_->cv.wait_for(lock, timeout, [&] { return impl_->ended; })) {
    return fail(fmt::format("still open after {} ms", timeout.count()));
  }
  if (impl_->close_status) return *impl_->close_status;
  return fail(fmt::format("connection lost: {}", impl_->end_error));
}

std::optional<WsClose> WsClient::closed() const {
  std::lock_guard lock(impl_->mu);
  return impl_->close_status;
}

Result<WsClose> WsClient::close(int code, std::string_view reason, std::chrono::milliseconds timeout) {
  {
    std::lock_guard lock(impl_->write_mu);
    Impl& impl = *impl_;
    auto sent = asio::co_spawn(
        impl.io,
        [&impl, code, why = std::string(reason)]() -> asio::awaitable<Result<void>> {
          websocket::close_reason cr(static_cast<websocket::close_code>(code), why);
          auto [ec] = co_await impl.ws.async_close(cr, nothrow);
          if (ec) co_return fail(fmt::format("websocket close failed: {}", ec.message()));
          // The close took over reading and got the server's answer; the
          // pending read ends as cancelled.
          std::lock_guard lock(impl.mu);
          impl.close_status = WsClose{static_cast<int>(impl.ws.reason().code), std::string(impl.ws.reason().reason.c_str())};
          impl.ended = true;
          impl.cv.notify_all();
          co_return Result<void>{};
        },
        asio::use_future);
    auto r = wait_for(sent, timeout, "websocket close");
    if (!r) return fail(r.error());
  }
  return wait_closed(timeout);
}

int WsClient::pings() const { return impl_->pings.load(); }

namespace {

asio::awaitable<Result<HttpReply>> get(Url url, Headers headers, std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto resolved = co_await resolver.async_resolve(url.host, url.port, nothrow);
  if (auto rec = std::get<0>(resolved)) co_return fail(fmt::format("cannot resolve {}: {}", url.host, rec.message()));
  auto endpoints = std::move(std::get<1>(resolved));
  beast::tcp_stream stream(ex);
  stream.expires_after(timeout);
  auto [cec, ep] = co_await stream.async_connect(endpoints, nothrow);
  if (cec) co_return fail(fmt::format("cannot connect to {}: {}", url.host_header(), cec.message()));
  http::request<http::empty_body> req{http::verb::get, url.target, 11};
  req.set(http::field::host, url.host_header());
  for (const auto& [name, value] : headers) req.set(name, value);
  auto [wec, wn] = co_await http::async_write(stream, req, nothrow);
  if (wec) co_return fail(fmt::format("cannot send the request: {}", wec.message()));
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  auto [ec, n] = co_await http::async_read(stream, buffer, res, nothrow);
  if (ec) co_return fail(fmt::format("no answer: {}", ec.message()));
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  co_return HttpReply{static_cast<int>(res.result_int()), std::string(res[http::field::content_type]), res.body()};
}

}  // namespace

Result<HttpReply> http_get(const std::string& url, const Headers& headers, std::chrono::milliseconds timeout) {
  auto parsed = parse_url(url, "http");
  if (!parsed) return fail(parsed.error());
  asio::io_context io{1};
  std::optional<Result<HttpReply>> out;
  asio::co_spawn(io, get(*parsed, headers, timeout), [&](std::exception_ptr e, Result<HttpReply> r) {
    out = e ? Result<HttpReply>(fail("http request failed")) : std::move(r);
  });
  io.run();
  if (!out) return fail("http request did not finish");
  return std::move(*out);
}

}  // namespace kelm::ttyd
