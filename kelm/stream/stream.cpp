#include "kelm/stream/stream.hpp"

#include <deque>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "kelm/base/format.hpp"
#include "kelm/httpd/upgrade.hpp"

namespace kelm::stream {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

std::string encode(const Json& j) { return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace); }

std::string EncodeSSE(const Frame& f) {
  return "event: " + f.event + "\nid: " + std::to_string(f.id) + "\ndata: " + encode(f.data) + "\n\n";
}

std::string EncodeWS(const Frame& f) {
  Json j = Json::object();
  j["data"] = f.data;
  j["event"] = f.event;
  j["id"] = f.id;
  return encode(j);
}

bool IsWebsocket(const httpd::Request& r) { return to_lower(r.header.get("upgrade")) == "websocket"; }

// What the service and the connection share. The connection's own objects
// (socket, timers) live in the connection, which may end before the service
// lets go of its handle.
struct Stream::Impl {
  Options opts;
  bool ws = false;

  mutable std::mutex mu;  // guards what follows
  std::deque<std::string> queue;
  std::size_t queued = 0;  // bytes in queue
  bool gone = false;       // nothing more is written
  bool ended = false;      // the service called end()
  bool poked = false;      // a wake-up is on its way to the connection
  bool over = false;       // the connection has finished; on_close has run
  std::function<void()> wake;  // set while a connection runs
  std::function<void()> on_close;

  // The connection has finished (or will never start): the stream is over.
  void finish() {
    std::function<void()> f;
    {
      std::lock_guard lk(mu);
      gone = true;
      over = true;
      queue.clear();
      queued = 0;
      wake = nullptr;
      f = std::move(on_close);
      on_close = nullptr;
    }
    if (f) f();
  }

  void poke_locked() {
    if (wake && !poked) {
      poked = true;
      wake();
    }
  }
};

Stream::~Stream() { end(); }

bool Stream::send(std::string_view event, int64_t id, const Json& data) {
  Frame f{std::string(event), id, data};
  return push(impl_->ws ? EncodeWS(f) : EncodeSSE(f));
}

bool Stream::send_encoded(std::string_view event, int64_t id, std::string_view data) {
  std::string text;
  if (impl_->ws) {
    text.reserve(data.size() + event.size() + 40);
    text.append("{\"data\":").append(data).append(",\"event\":").append(encode(Json(std::string(event))));
    text.append(",\"id\":").append(std::to_string(id)).append("}");
  } else {
    text.reserve(data.size() + event.size() + 40);
    text.append("event: ").append(event).append("\nid: ").append(std::to_string(id)).append("\ndata: ");
    text.append(data).append("\n\n");
  }
  return push(std::move(text));
}

bool Stream::push(std::string text) {
  std::lock_guard lk(impl_->mu);
  if (impl_->gone || impl_->ended) return false;
  if (!impl_->queue.empty() && impl_->queued + text.size() > impl_->opts.max_queued) {
    // The client falls behind: drop it rather than let its backlog grow.
    impl_->gone = true;
    impl_->queue.clear();
    impl_->queued = 0;
    impl_->poked = false;
    impl_->poke_locked();
    return false;
  }
  impl_->queued += text.size();
  impl_->queue.push_back(std::move(text));
  impl_->poke_locked();
  return true;
}

void Stream::end() {
  std::lock_guard lk(impl_->mu);
  if (impl_->ended) return;
  impl_->ended = true;
  impl_->poked = false;
  impl_->poke_locked();
}

void Stream::on_close(std::function<void()> f) {
  {
    std::lock_guard lk(impl_->mu);
    if (!impl_->over) {
      impl_->on_close = std::move(f);
      return;
    }
  }
  if (f) f();
}

bool Stream::gone() const {
  std::lock_guard lk(impl_->mu);
  return impl_->gone;
}

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
using Strand = asio::strand<asio::any_io_executor>;

// One connection of either form, on a strand of the server's loop. Every
// member is touched on the strand only.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<Stream::Impl> im, Strand ex) : im_(std::move(im)), ex_(ex), wake_(ex), tick_(ex), guard_(ex) {}
  virtual ~Conn() { im_->finish(); }
  virtual asio::awaitable<void> run(std::shared_ptr<Conn> self) = 0;

 protected:
  enum class Next { item, ping, end, wait, gone };

  // Lets send() and end() wake the writer from any thread.
  void attach() {
    std::weak_ptr<Conn> weak = shared_from_this();
    std::lock_guard lk(im_->mu);
    im_->poked = false;
    im_->wake = [weak, ex = ex_] {
      asio::post(ex, [weak] {
        if (auto c = weak.lock()) c->woken();
      });
    };
  }

  // A dropped client must not wait for a write that its full socket holds up.
  void woken() {
    bool gone;
    {
      std::lock_guard lk(im_->mu);
      gone = im_->gone;
    }
    if (gone) stop();
    else wake_.cancel();
  }

  // What the writer does next; item holds the text to write.
  Next take(std::string& item) {
    std::lock_guard lk(im_->mu);
    im_->poked = false;
    if (im_->gone || stopped_) return Next::gone;
    if (!im_->queue.empty()) {
      item = std::move(im_->queue.front());
      im_->queue.pop_front();
      im_->queued -= item.size();
      return Next::item;
    }
    if (ping_due_) {
      ping_due_ = false;
      return Next::ping;
    }
    if (im_->ended) return Next::end;
    return Next::wait;
  }

  asio::awaitable<void> wait_for_work() {
    wake_.expires_at(asio::steady_timer::time_point::max());
    co_await wake_.async_wait(nothrow);
  }

  // The client is gone or too slow: nothing more is written.
  void fail() {
    {
      std::lock_guard lk(im_->mu);
      im_->gone = true;
      im_->queue.clear();
      im_->queued = 0;
    }
    stop();
  }

  // Drops the connection; every pending operation ends.
  virtual void stop() {
    stopped_ = true;
    beast::error_code ec;
    socket().close(ec);
    wake_.cancel();
    tick_.cancel();
    guard_.cancel();
  }

  // Fails the stream when the write that follows takes longer than the
  // bound. The generation keeps an expiry that races the write's end from
  // failing a write that made it.
  void arm_write(std::shared_ptr<Conn> self) {
    uint64_t g = ++guard_gen_;
    guard_.expires_after(im_->opts.write_timeout);
    guard_.async_wait([self, g](beast::error_code ec) {
      if (!ec && g == self->guard_gen_) self->fail();
    });
  }
  void disarm_write() {
    ++guard_gen_;
    guard_.cancel();
  }

  virtual asio::ip::tcp::socket& socket() = 0;

  std::shared_ptr<Stream::Impl> im_;
  Strand ex_;
  asio::steady_timer wake_;   // never fires by itself; cancelled to wake the writer
  asio::steady_timer tick_;   // keep-alive period
  asio::steady_timer guard_;  // bound of the write in progress
  bool stopped_ = false;
  bool ping_due_ = false;
  uint64_t guard_gen_ = 0;
};

class SseConn final : public Conn {
 public:
  SseConn(std::shared_ptr<Stream::Impl> im, Strand ex, httpd::Upgrade& up, httpd::Headers extra)
      : Conn(std::move(im), ex), s_(std::move(up.stream)), version_(up.request.version()), extra_(std::move(extra)) {}

  asio::awaitable<void> run(std::shared_ptr<Conn> self) override {
    attach();
    http::response<http::empty_body> res{http::status::ok, version_};
    for (const auto& [k, v] : extra_.all()) res.insert(k, v);
    res.set(http::field::content_type, "text/event-stream; charset=utf-8");
    res.set(http::field::cache_control, "no-store, no-transform");
    res.set("x-accel-buffering", "no");
    res.keep_alive(false);
    // HTTP/1.0 has no chunks: its body simply runs to the close.
    chunked_ = version_ >= 11;
    if (chunked_) res.chunked(true);
    http::response_serializer<http::empty_body> sr{res};
    arm_write(self);
    auto [hec, hn] = co_await http::async_write_header(s_, sr, nothrow);
    disarm_write();
    if (hec) {
      fail();
      co_return;
    }
    asio::co_spawn(ex_, read_loop(self), asio::detached);
    asio::co_spawn(ex_, keepalive(self), asio::detached);

    std::string item;
    for (;;) {
      Next n = take(item);
      if (n == Next::gone) break;
      if (n == Next::wait) {
        co_await wait_for_work();
        continue;
      }
      if (n == Next::end) {
        if (chunked_) {
          auto last = http::make_chunk_last();
          arm_write(self);
          co_await asio::async_write(s_, last, nothrow);
          disarm_write();
        }
        beast::error_code ec;
        s_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        stop();
        break;
      }
      if (n == Next::ping) item = ": ping\n\n";
      if (!co_await write(item)) {
        fail();
        break;
      }
    }
    stop();
  }

 private:
  asio::ip::tcp::socket& socket() override { return s_.socket(); }

  asio::awaitable<bool> write(const std::string& text) {
    arm_write(shared_from_this());
    beast::error_code ec;
    if (chunked_) {
      auto chunk = http::make_chunk(asio::buffer(text));
      std::tie(ec, std::ignore) = co_await asio::async_write(s_, chunk, nothrow);
    } else {
      std::tie(ec, std::ignore) = co_await asio::async_write(s_, asio::buffer(text), nothrow);
    }
    disarm_write();
    co_return !ec && !stopped_;
  }

  // The client sends nothing more; its end of the connection shows here first.
  asio::awaitable<void> read_loop(std::shared_ptr<Conn>) {
    std::array<char, 512> buf;
    for (;;) {
      auto [ec, n] = co_await s_.async_read_some(asio::buffer(buf), nothrow);
      if (ec) break;
    }
    if (!stopped_) fail();
  }

  asio::awaitable<void> keepalive(std::shared_ptr<Conn>) {
    while (!stopped_) {
      tick_.expires_after(im_->opts.keepalive);
      co_await tick_.async_wait(nothrow);
      if (stopped_) break;
      ping_due_ = true;
      wake_.cancel();
    }
  }

  beast::tcp_stream s_;
  unsigned version_;
  httpd::Headers extra_;
  bool chunked_ = false;
};

class WsConn final : public Conn {
 public:
  WsConn(std::shared_ptr<Stream::Impl> im, Strand ex, httpd::Upgrade& up)
      : Conn(std::move(im), ex), ws_(std::move(up.stream)), req_(std::move(up.request)), pong_timer_(ex) {}

  asio::awaitable<void> run(std::shared_ptr<Conn> self) override {
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(30);
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    // A client may send nothing but control frames; a data message is cut
    // short well before it could cost memory.
    ws_.read_message_max(64 * 1024);
    auto [aec] = co_await ws_.async_accept(req_, nothrow);
    if (aec) {
      fail();
      co_return;
    }
    attach();
    ws_.control_callback([this](websocket::frame_type kind, std::string_view) {
      if (kind == websocket::frame_type::pong) {
        pong_ = true;
        pong_timer_.cancel();
      }
    });
    ws_.text(true);
    asio::co_spawn(ex_, read_loop(self), asio::detached);
    asio::co_spawn(ex_, keepalive(self), asio::detached);

    std::string item;
    for (;;) {
      Next n = take(item);
      if (n == Next::gone) break;
      if (n == Next::wait || n == Next::ping) {
        if (n == Next::wait) co_await wait_for_work();
        continue;
      }
      if (n == Next::end) {
        if (!closing_) {
          closing_ = true;
          websocket::close_reason cr(websocket::close_code::normal);
          arm_write(self);
          co_await ws_.async_close(cr, nothrow);
          disarm_write();
        }
        stop();
        break;
      }
      arm_write(self);
      auto [ec, wn] = co_await ws_.async_write(asio::buffer(item), nothrow);
      disarm_write();
      if (ec || stopped_) {
        fail();
        break;
      }
    }
    stop();
  }

 private:
  asio::ip::tcp::socket& socket() override { return beast::get_lowest_layer(ws_).socket(); }

  asio::awaitable<void> read_loop(std::shared_ptr<Conn> self) {
    beast::flat_buffer buf;
    auto [ec, n] = co_await ws_.async_read(buf, nothrow);
    if (!ec && !closing_ && !stopped_) {
      closing_ = true;
      websocket::close_reason cr(websocket::close_code::policy_error, "unexpected data message");
      arm_close(self);
      co_await ws_.async_close(cr, nothrow);
      close_guard_.cancel();
      fail();
    } else if (!closing_ && !stopped_) {
      fail();
    }
  }

  asio::awaitable<void> keepalive(std::shared_ptr<Conn> self) {
    while (!stopped_) {
      tick_.expires_after(im_->opts.keepalive);
      co_await tick_.async_wait(nothrow);
      if (stopped_) break;
      pong_ = false;
      pong_timer_.expires_after(im_->opts.pong_timeout);
      // A ping that cannot even be sent within the pong's time fails alike.
      ping_guard_.expires_at(pong_timer_.expiry());
      ping_guard_.async_wait([self](beast::error_code ec) {
        auto* c = static_cast<WsConn*>(self.get());
        if (!ec && !c->pong_) c->fail();
      });
      websocket::ping_data payload;
      auto [pec] = co_await ws_.async_ping(payload, nothrow);
      if (pec || stopped_) {
        ping_guard_.cancel();
        break;
      }
      while (!pong_ && !stopped_) {
        auto [tec] = co_await pong_timer_.async_wait(nothrow);
        if (!tec) break;  // expired
      }
      ping_guard_.cancel();
      if (stopped_) break;
      if (!pong_) {
        fail();
        break;
      }
    }
    if (!stopped_ && !closing_) fail();
  }

  void stop() override {
    Conn::stop();
    pong_timer_.cancel();
    ping_guard_.cancel();
    close_guard_.cancel();
  }

  // The close of the reader runs beside the writer's writes, so it has a
  // bound of its own.
  void arm_close(std::shared_ptr<Conn> self) {
    close_guard_.expires_after(im_->opts.write_timeout);
    close_guard_.async_wait([self](beast::error_code ec) {
      if (!ec) static_cast<WsConn*>(self.get())->fail();
    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  http::request<http::string_body> req_;
  asio::steady_timer pong_timer_;
  asio::steady_timer ping_guard_{ex_};
  asio::steady_timer close_guard_{ex_};
  bool pong_ = false;
  bool closing_ = false;
};

// Finishes the stream when the server drops the connection before handing it
// over (it stopped while the handler ran).
struct Pending {
  std::shared_ptr<Stream::Impl> im;
  bool taken = false;
  ~Pending() {
    if (!taken) im->finish();
  }
};

}  // namespace

std::shared_ptr<Stream> Serve(httpd::ResponseWriter& w, const httpd::Request& r, Options o) {
  auto im = std::make_shared<Stream::Impl>();
  im->opts = o;
  im->ws = IsWebsocket(r);
  auto pending = std::make_shared<Pending>();
  pending->im = im;
  httpd::Headers extra = w.header();
  bool ok = w.take_over([pending, extra](std::unique_ptr<httpd::Upgrade> up) {
    pending->taken = true;
    Strand ex = asio::make_strand(up->stream.get_executor());
    std::shared_ptr<Conn> c;
    if (pending->im->ws) c = std::make_shared<WsConn>(pending->im, ex, *up);
    else c = std::make_shared<SseConn>(pending->im, ex, *up, extra);
    asio::co_spawn(ex, c->run(c), asio::detached);
  });
  if (!ok) {
    pending->taken = true;
    w.header().set("content-type", "application/json;charset=utf-8");
    w.write_header(500);
    w.write(R"({"error":"streaming unsupported"})");
    im->finish();
    return nullptr;
  }
  return std::make_shared<Stream>(im);
}

}  // namespace kelm::stream
