#pragma once
// Internal to the relay package: a WebSocket carried as one byte stream in
// binary messages, for the session multiplexer. Beast stays in the few files
// that include this.

#include <array>
#include <cstring>
#include <future>
#include <vector>
#include <memory>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "kelm/relay/mux.hpp"

namespace kelm::relay::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// Every operation runs on the transport's own I/O thread; read and write
// block their callers, one of each at a time.
template <class WS>
class WsTransport : public Transport {
 public:
  WsTransport(std::unique_ptr<asio::io_context> io, std::unique_ptr<WS> ws, std::chrono::milliseconds writeTimeout)
      : io_(std::move(io)), ws_(std::move(ws)), writeTimeout_(writeTimeout),
        work_(asio::make_work_guard(*io_)) {
    ws_->binary(true);
    // Frames go out whole, not cut into the stream's default 4 KiB pieces.
    ws_->auto_fragment(false);
    // Window updates are a dozen bytes: sent at once, not held back for more.
    beast::error_code ec;
    beast::get_lowest_layer(*ws_).socket().set_option(asio::ip::tcp::no_delay(true), ec);
    // Message boundaries mean nothing here; reads take what a message has
    // in pieces of our own size, so a large message never sits in memory.
    ws_->read_message_max(0);
    websocket::stream_base::timeout to{};
    to.handshake_timeout = std::chrono::seconds(10);
    to.idle_timeout = websocket::stream_base::none();
    to.keep_alive_pings = false;
    ws_->set_option(to);
    io_->restart();
    thread_ = std::thread([this] { io_->run(); });
  }
  ~WsTransport() override {
    close();
    work_.reset();
    io_->stop();
    if (thread_.joinable()) thread_.join();
  }

  Result<std::size_t> read(char* buf, std::size_t n) override {
    // Whatever a message brought is kept: the multiplexer reads a frame's
    // twelve header bytes first, and each trip to the I/O thread costs.
    while (rpos_ == rlen_) {
      std::promise<std::pair<beast::error_code, std::size_t>> p;
      auto f = p.get_future();
      asio::post(*io_, [&] {
        ws_->async_read_some(asio::buffer(rbuf_.data(), rbuf_.size()),
                             [&](beast::error_code ec, std::size_t k) { p.set_value({ec, k}); });
      });
      auto [ec, k] = f.get();
      if (ec == websocket::error::closed || ec == asio::error::eof) return std::size_t(0);
      if (ec) return fail(ec.message());
      rpos_ = 0;
      rlen_ = k;
    }
    std::size_t k = std::min(n, rlen_ - rpos_);
    std::memcpy(buf, rbuf_.data() + rpos_, k);
    rpos_ += k;
    return k;
  }

  Result<> write(std::string_view bytes) override { return write(bytes, {}); }
  Result<> write(std::string_view head, std::string_view payload) override {
    std::promise<beast::error_code> p;
    auto f = p.get_future();
    std::array<asio::const_buffer, 2> parts{asio::buffer(head.data(), head.size()),
                                             asio::buffer(payload.data(), payload.size())};
    asio::post(*io_, [&] {
      ws_->async_write(parts, [&](beast::error_code ec, std::size_t) { p.set_value(ec); });
    });
    if (f.wait_for(writeTimeout_) != std::future_status::ready) {
      close();
      f.wait();
      return fail("writing to the relay timed out");
    }
    if (auto ec = f.get()) return fail(ec.message());
    return {};
  }

  void close() override {
    std::promise<void> done;
    auto f = done.get_future();
    asio::post(*io_, [&] {
      beast::error_code ec;
      beast::get_lowest_layer(*ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(*ws_).socket().close(ec);
      done.set_value();
    });
    if (f.wait_for(std::chrono::seconds(5)) != std::future_status::ready) io_->stop();
  }

  WS& ws() { return *ws_; }

 private:

  std::unique_ptr<asio::io_context> io_;
  std::unique_ptr<WS> ws_;
  std::chrono::milliseconds writeTimeout_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::vector<char> rbuf_ = std::vector<char>(1 << 20);  // a whole data frame at most
  std::size_t rpos_ = 0, rlen_ = 0;
};

// Copies a multiplexed stream and a TCP connection into each other until
// both directions are done, then closes both.
void pipeStream(const std::shared_ptr<Stream>& st, int fd);

}  // namespace kelm::relay::internal
