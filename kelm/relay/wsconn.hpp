#pragma once
// Internal to the relay package: a WebSocket carried as one byte stream in
// binary messages, for the session multiplexer. Beast stays in the few files
// that include this.

#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "kelm/relay/mux.hpp"

namespace kelm::relay::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// Every operation on the WebSocket runs on the transport's own I/O thread,
// which reads ahead and writes behind: the session's reader takes what has
// arrived without a trip to that thread while a piece is there, and a frame
// is queued and written while its writer goes on. Each trip to the I/O
// thread and back costs two thread switches, more than moving the bytes.
template <class WS>
class WsTransport : public Transport {
 public:
  WsTransport(std::unique_ptr<asio::io_context> io, std::unique_ptr<WS> ws, std::chrono::milliseconds writeTimeout)
      : io_(std::move(io)), ws_(std::move(ws)), writeTimeout_(writeTimeout),
        work_(asio::make_work_guard(*io_)), closeTimer_(*io_) {
    ws_->binary(true);
    // Frames go out whole, not cut into the stream's default 4 KiB pieces.
    ws_->auto_fragment(false);
    // Window updates are a dozen bytes: sent at once, not held back for more.
    beast::error_code ec;
    beast::get_lowest_layer(*ws_).socket().set_option(asio::ip::tcp::no_delay(true), ec);
    // Message boundaries mean nothing here; reads take what a message has
    // in pieces of our own size, so a large message never sits in memory.
    ws_->read_message_max(0);
    // A client masks what it sends through this buffer: the default 4 KiB
    // would cost a write call per 4 KiB of a bulk stream.
    ws_->write_buffer_bytes(kReadPiece);
    websocket::stream_base::timeout to{};
    to.handshake_timeout = std::chrono::seconds(10);
    to.idle_timeout = websocket::stream_base::none();
    to.keep_alive_pings = false;
    ws_->set_option(to);
    for (auto& p : spare_) p = std::make_unique_for_overwrite<char[]>(kReadPiece);
    reading_ = true;
    io_->restart();
    asio::post(*io_, [this] { pump(); });
    thread_ = std::thread([this] { io_->run(); });
  }
  ~WsTransport() override {
    close();
    work_.reset();
    io_->stop();
    if (thread_.joinable()) thread_.join();
  }

  Result<std::size_t> read(char* buf, std::size_t n) override {
    std::unique_lock lk(rmu_);
    rcv_.wait(lk, [&] { return !ready_.empty() || rend_; });
    if (ready_.empty()) {
      if (rerr_) return fail(rerr_.message());
      return std::size_t(0);
    }
    Piece& p = ready_.front();
    std::size_t k = std::min(n, p.len - p.pos);
    std::memcpy(buf, p.data.get() + p.pos, k);
    p.pos += k;
    if (p.pos == p.len) {
      spare_[nspare_++] = std::move(p.data);
      ready_.pop_front();
      if (!reading_ && !rend_) {
        reading_ = true;
        asio::post(*io_, [this] { pump(); });
      }
    }
    return k;
  }

  Result<> write(std::string_view bytes) override { return write(bytes, std::string_view()); }
  Result<> write(std::string_view head, std::string_view payload) override {
    return queue(head, std::string(payload));
  }
  Result<> write(std::string_view head, std::string&& payload) override { return queue(head, std::move(payload)); }

  // What is queued still goes out first (a go-away, a reset), within a
  // moment; then both directions end.
  void close() override {
    {
      std::lock_guard lk(wmu_);
      closing_ = true;
    }
    wcv_.notify_all();
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    asio::post(*io_, [this, done] {
      closed_.push_back(done);
      bool idle;
      {
        std::lock_guard lk(wmu_);
        idle = !writing_;
      }
      if (idle) return shut();
      closeTimer_.expires_after(std::chrono::seconds(1));
      closeTimer_.async_wait([this](beast::error_code ec) {
        if (!ec) shut();
      });
    });
    if (f.wait_for(std::chrono::seconds(5)) != std::future_status::ready) io_->stop();
  }

  WS& ws() { return *ws_; }

 private:
  // A frame's head and payload onto the queue, once it has room.
  Result<> queue(std::string_view head, std::string payload) {
    std::unique_lock lk(wmu_);
    // Behind a peer that stopped reading, the queue stays full.
    if (!wcv_.wait_for(lk, writeTimeout_, [&] { return queued_ < kWriteBehind || werr_ || closing_; })) {
      lk.unlock();
      close();
      return fail("writing to the relay timed out");
    }
    if (werr_) return fail(werr_.message());
    if (closing_) return fail("the relay connection closed");
    queued_ += head.size() + payload.size();
    queue_.emplace_back(head);
    if (!payload.empty()) queue_.push_back(std::move(payload));
    if (!writing_) {
      writing_ = true;
      asio::post(*io_, [this] { flush(); });
    }
    return {};
  }

  // One read of the WebSocket at a time, into a spare piece, while there is one.
  void pump() {
    std::unique_ptr<char[]> b;
    {
      std::lock_guard lk(rmu_);
      if (rend_ || nspare_ == 0) {
        reading_ = false;
        return;
      }
      b = std::move(spare_[--nspare_]);
    }
    char* at = b.get();
    ws_->async_read_some(asio::buffer(at, kReadPiece), [this, b = std::move(b)](beast::error_code ec,
                                                                                  std::size_t k) mutable {
      {
        std::lock_guard lk(rmu_);
        if (k > 0) ready_.push_back({std::move(b), k, 0});
        else spare_[nspare_++] = std::move(b);
        if (ec) {
          rend_ = true;
          if (ec != websocket::error::closed && ec != asio::error::eof) rerr_ = ec;
        }
      }
      rcv_.notify_all();
      pump();
    });
  }

  // Everything queued so far goes out as one message.
  void flush() {
    std::vector<asio::const_buffer> parts;
    {
      std::lock_guard lk(wmu_);
      if (queue_.empty() || werr_) {
        writing_ = false;
        queue_.clear();
        if (!closed_.empty()) asio::post(*io_, [this] { shut(); });
        return;
      }
      sending_.swap(queue_);
    }
    for (const auto& s : sending_) parts.emplace_back(asio::buffer(s.data(), s.size()));
    ws_->async_write(parts, [this](beast::error_code ec, std::size_t) {
      std::size_t n = 0;
      for (const auto& s : sending_) n += s.size();
      sending_.clear();
      {
        std::lock_guard lk(wmu_);
        queued_ -= n;
        if (ec) werr_ = ec;
      }
      wcv_.notify_all();
      flush();
    });
  }

  void shut() {
    closeTimer_.cancel();
    beast::error_code ec;
    beast::get_lowest_layer(*ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(*ws_).socket().close(ec);
    for (auto& p : closed_) p->set_value();
    closed_.clear();
  }

  struct Piece {
    std::unique_ptr<char[]> data;
    std::size_t len, pos;
  };
  static constexpr std::size_t kReadPiece = 256 * 1024, kReadAhead = 4;
  // A bulk stream keeps this much in flight; one frame always fits.
  static constexpr std::size_t kWriteBehind = 1 << 20;

  std::unique_ptr<asio::io_context> io_;
  std::unique_ptr<WS> ws_;
  std::chrono::milliseconds writeTimeout_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;

  std::mutex rmu_;
  std::condition_variable rcv_;
  std::deque<Piece> ready_;
  std::array<std::unique_ptr<char[]>, kReadAhead> spare_;
  std::size_t nspare_ = kReadAhead;
  bool reading_ = false;  // a read is outstanding, or about to be
  bool rend_ = false;
  beast::error_code rerr_;

  std::mutex wmu_;
  std::condition_variable wcv_;
  std::vector<std::string> queue_;
  std::vector<std::string> sending_;  // on the I/O thread only
  std::size_t queued_ = 0;
  bool writing_ = false;  // a flush is under way, or about to be
  bool closing_ = false;
  beast::error_code werr_;
  asio::steady_timer closeTimer_;
  std::vector<std::shared_ptr<std::promise<void>>> closed_;  // on the I/O thread only
};

// Copies a multiplexed stream and a TCP connection into each other until
// both directions are done, then closes both.
void pipeStream(const std::shared_ptr<Stream>& st, int fd);

}  // namespace kelm::relay::internal
