#include "kelm/httpd/server.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "kelm/base/subprocess.hpp"
#include "kelm/httpd/lane.hpp"
#include "kelm/httpd/routes.hpp"
#include "kelm/httpd/upgrade.hpp"

namespace kelm::httpd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

struct LaterState;

// Collects what a handler writes; the connection's task sends it afterwards.
class BufferedWriter final : public ResponseWriter {
 public:
  // owner keeps the loop alive: an answer given later may come after the server went.
  explicit BufferedWriter(asio::io_context* io = nullptr, std::weak_ptr<void> owner = {})
      : io_(io), owner_(std::move(owner)) {}
  Headers& header() override { return headers_; }
  void write_header(int status) override {
    if (!status_) status_ = status;
  }
  void write(std::string_view data) override {
    write_header(200);
    body_.append(data);
  }
  bool take_over(UpgradeHandler h) override {
    upgrade_ = std::move(h);
    return true;
  }
  bool take_body(std::shared_ptr<BodySink> sink, Lane* lane) {
    if (!streams_ || sink_) return false;
    sink_ = std::move(sink);
    lane_ = lane;
    return true;
  }
  bool wrote_header() const override { return status_ != 0; }
  std::shared_ptr<LaterAnswer> later(std::chrono::milliseconds timeout,
                                     std::function<void(ResponseWriter&)> on_timeout) override;

  int status() const { return status_ ? status_ : 200; }
  // Answers 500 in place of whatever a failed handler had written.
  void fault() {
    if (wrote_header()) return;
    headers_ = Headers();
    body_.clear();
    header().set("content-type", "text/plain;charset=utf-8");
    write_header(500);
    write("internal error");
  }
  Headers headers_;
  std::string body_;
  UpgradeHandler upgrade_;
  std::shared_ptr<LaterState> later_;
  bool streams_ = false;  // the request's body is left for take_body
  std::shared_ptr<BodySink> sink_;
  Lane* lane_ = nullptr;

 private:
  asio::io_context* io_;
  std::weak_ptr<void> owner_;
  int status_ = 0;
};

// Runs the handler; a fault in one handler answers that request and nothing else.
void guarded(const Handler& handler, BufferedWriter& w, Request& req) {
  try {
    handler(w, req);
  } catch (const std::exception&) {
    w.fault();
  }
}

// A request whose answer comes later. The connection's task waits on timer,
// which is touched only on the loop; the answer is written under the lock.
struct LaterState final : LaterAnswer, std::enable_shared_from_this<LaterState> {
  LaterState(asio::io_context& loop, std::weak_ptr<void> o, std::chrono::milliseconds t,
             std::function<void(ResponseWriter&)> f)
      : io(loop), owner(std::move(o)), timeout(t), on_timeout(std::move(f)) {}
  void answer(const std::function<void(ResponseWriter&)>& f) override {
    {
      std::lock_guard lk(mu);
      if (given) return;
      try {
        f(out);
      } catch (const std::exception&) {
        out.fault();
      }
      given = true;
    }
    // A server that is gone has nobody waiting for this.
    auto alive = owner.lock();
    if (!alive) return;
    asio::post(io, [self = shared_from_this()] {
      if (self->timer) self->timer->cancel();
    });
  }
  asio::io_context& io;
  std::weak_ptr<void> owner;
  std::chrono::milliseconds timeout;
  std::function<void(ResponseWriter&)> on_timeout;
  std::mutex mu;
  bool given = false;
  BufferedWriter out;
  asio::steady_timer* timer = nullptr;
};

std::shared_ptr<LaterAnswer> BufferedWriter::later(std::chrono::milliseconds timeout,
                                                   std::function<void(ResponseWriter&)> on_timeout) {
  if (!io_ || later_ || upgrade_) return nullptr;
  later_ = std::make_shared<LaterState>(*io_, owner_, timeout, std::move(on_timeout));
  return later_;
}

// Running out of descriptors (or of kernel memory for one) passes when
// connections close; accepting again at once would only spin.
bool outOfDescriptors(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

Request to_request(const bhttp::request_header<>& h, const std::string& remote) {
  Request r;
  r.method = std::string(h.method_string());
  r.target = std::string(h.target());
  std::string_view t = r.target;
  auto q = t.find('?');
  r.raw_path = std::string(t.substr(0, q));
  r.raw_query = q == std::string_view::npos ? "" : std::string(t.substr(q + 1));
  r.path = unescape(r.raw_path).value_or(r.raw_path);
  r.query = Query(r.raw_query);
  for (const auto& f : h) r.header.add(std::string(f.name_string()), std::string(f.value()));
  r.host = std::string(h[bhttp::field::host]);
  r.remote_addr = remote;
  return r;
}

std::string endpoint_text(const tcp::endpoint& ep) {
  auto a = ep.address();
  std::string host = a.to_string();
  if (a.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

}  // namespace

bool take_body(ResponseWriter& w, std::shared_ptr<BodySink> sink, Lane* lane) {
  auto* b = dynamic_cast<BufferedWriter*>(&w);
  return b && b->take_body(std::move(sink), lane);
}

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Handler handler;
  ServerOptions opts;
  // Declared before the loop: tasks that the loop destroys on the way out
  // still touch these.
  std::mutex mu;
  std::condition_variable idle;
  int in_flight = 0;  // requests being handled or answered
  uint64_t next_id = 0;
  std::atomic<bool> stopping{false};

  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  asio::thread_pool pool;
  tcp::acceptor acceptor{io};
  std::vector<std::thread> io_threads;
  std::map<uint64_t, std::shared_ptr<beast::tcp_stream>> conns;

  Impl(Handler h, ServerOptions o) : handler(std::move(h)), opts(std::move(o)), pool(opts.workers) {
    if (!opts.max_connections) opts.max_connections = connection_cap();
  }

  // Runs f on a worker thread and resumes the calling task on the loop. A
  // timer that never fires by itself is the wake-up: the worker cancels it.
  asio::awaitable<void> on_pool(const std::function<void()>& f) {
    asio::steady_timer wake(io, asio::steady_timer::time_point::max());
    asio::steady_timer* wp = &wake;
    const std::function<void()>* fp = &f;
    asio::post(pool, [wp, fp, this] {
      (*fp)();
      asio::post(io, [wp] { wp->cancel(); });
    });
    co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  // Stops hangup when the peer closes its end while a handler works: the
  // socket turns readable and a peek finds the end of the stream (or an
  // error). Bytes of a pipelined request are left for the next read.
  static void watch_hangup(const std::shared_ptr<beast::tcp_stream>& stream, std::shared_ptr<std::stop_source> hangup) {
    stream->socket().async_wait(tcp::socket::wait_read, [stream, hangup](const beast::error_code& ec) {
      if (ec) return;
      char c;
      ssize_t n = ::recv(stream->socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) hangup->request_stop();
    });
  }

  asio::awaitable<void> accept_loop() {
    asio::steady_timer pause(io);
    while (!stopping) {
      auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (ec == asio::error::operation_aborted || stopping) break;
        if (outOfDescriptors(ec)) {
          pause.expires_after(std::chrono::milliseconds(50));
          co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        continue;
      }
      bool full;
      {
        std::lock_guard lk(mu);
        full = conns.size() >= opts.max_connections;
      }
      if (full) {
        // Closed at once: a peer that waits for an answer learns at once.
        beast::error_code ignored;
        sock.set_option(asio::socket_base::linger(true, 0), ignored);
        sock.close(ignored);
        continue;
      }
      // Answers and terminal output go out at once, not after the peer's
      // delayed acknowledgement of the previous segment.
      beast::error_code ignored;
      sock.set_option(tcp::no_delay(true), ignored);
      asio::co_spawn(io, session(std::move(sock)), asio::detached);
    }
  }

  static bhttp::response<bhttp::string_body> plain(int status, std::string body, unsigned version) {
    bhttp::response<bhttp::string_body> res{bhttp::status(status), version};
    res.set(bhttp::field::content_type, "text/plain;charset=utf-8");
    res.body() = std::move(body);
    res.keep_alive(false);
    res.prepare_payload();
    return res;
  }

  // A piece of a body on its way from the socket to a sink that splices.
  struct Pipe {
    int r = -1, w = -1;
    std::size_t room = 0;  // what it holds when full
    Pipe() = default;
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe() {
      if (r >= 0) ::close(r);
      if (w >= 0) ::close(w);
    }
    static std::unique_ptr<Pipe> make() {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
      auto p = std::make_unique<Pipe>();
      p->r = fds[0];
      p->w = fds[1];
      // As large as a buffered piece where the system allows it.
      ::fcntl(p->w, F_SETPIPE_SZ, int(kPiece));
      int size = ::fcntl(p->w, F_GETPIPE_SZ);
      p->room = size > 0 ? std::size_t(size) : 4096;
      return p;
    }
  };

  // A body handed to its sink as it arrives. The loop reads; the sink's lane
  // takes one piece at a time while the loop reads the next, so neither the
  // network nor the disk waits for the other, and a body that stalls holds
  // no thread at all.
  struct Feed {
    asio::steady_timer* wake = nullptr;  // on the loop; null once the connection's task is gone
    bool busy = false;                   // a piece, or the end, is with the sink
    bool wanted = true;
    std::mutex mu;  // guards spare and pipes, which the sink's lane hands back, and the queue below
    std::vector<std::unique_ptr<char[]>> spare;
    std::vector<std::unique_ptr<Pipe>> pipes;
    // Spliced pieces wait here for the sink: the lane goes from one to the
    // next without a trip through the loop, which meanwhile fills the next.
    std::deque<std::pair<std::unique_ptr<Pipe>, std::size_t>> queued;
    bool draining = false;  // a job on the lane takes the queue
    bool refused = false;   // the sink wanted no more: the queue is dropped
    std::size_t held = 0;   // on the loop: pieces queued and not yet taken
    BufferedWriter answer;
  };
  // Spliced pieces the loop fills ahead of the sink; each is a pipe's worth.
  static constexpr std::size_t kAhead = 3;
  // What one hand-over carries; less only at the end or while the peer
  // pauses. Whole MiB pieces keep the file's writes large and aligned, which
  // the page cache takes fastest.
  static constexpr std::size_t kPiece = 1 << 20;

  // Runs job on the lane (the pool without one); the loop hears when it is done.
  void hand(Lane* lane, const std::shared_ptr<Feed>& feed, std::function<void(Feed&)> job) {
    feed->busy = true;
    auto run = [this, feed, job = std::move(job), owner = weak_from_this()] {
      job(*feed);
      auto alive = owner.lock();
      if (!alive) return;
      asio::post(io, [feed] {
        feed->busy = false;
        if (feed->wake) feed->wake->cancel();
      });
    };
    if (lane) lane->post(std::move(run));
    else asio::post(pool, std::move(run));
  }

  // Queues a spliced piece for the sink; a job on the lane takes the queue
  // in order, and the loop hears of each piece once it is taken.
  void queue_piece(Lane* lane, const std::shared_ptr<Feed>& feed, const std::shared_ptr<BodySink>& sink,
                   std::unique_ptr<Pipe> piece, std::size_t len) {
    ++feed->held;
    {
      std::lock_guard lk(feed->mu);
      feed->queued.emplace_back(std::move(piece), len);
      if (feed->draining) return;
      feed->draining = true;
    }
    auto drain = [this, feed, sink, owner = weak_from_this()] {
      while (true) {
        std::unique_ptr<Pipe> p;
        std::size_t n = 0;
        {
          std::lock_guard lk(feed->mu);
          if (feed->queued.empty()) {
            feed->draining = false;
            return;
          }
          std::tie(p, n) = std::move(feed->queued.front());
          feed->queued.pop_front();
        }
        // Once the sink wanted no more, what is queued is only let go. Only
        // the one draining job touches refused.
        if (!feed->refused && !sink->splice(p->r, n)) feed->refused = true;
        bool wanted = !feed->refused;
        if (wanted) {
          // A pipe the sink left bytes in is not used again.
          std::lock_guard lk(feed->mu);
          feed->pipes.push_back(std::move(p));
        }
        auto alive = owner.lock();
        if (!alive) continue;
        asio::post(io, [feed, wanted] {
          --feed->held;
          if (!wanted) feed->wanted = false;
          if (feed->wake) feed->wake->cancel();
        });
      }
    };
    if (lane) lane->post(std::move(drain));
    else asio::post(pool, std::move(drain));
  }

  // Whether the peer has paused: nothing came within a moment. Only then is
  // a small piece handed over, so a fast body goes in large ones.
  asio::awaitable<bool> paused(beast::tcp_stream& stream) {
    beast::error_code aec;
    if (stream.socket().available(aec) > 0) co_return false;
    // The timer's handler may run after this frame is gone: what it reads is its own.
    asio::steady_timer pause(io);
    auto pausing = std::make_shared<bool>(true);
    pause.expires_after(std::chrono::milliseconds(20));
    pause.async_wait([pausing, &sock = stream.socket()](beast::error_code ec) {
      beast::error_code ignored;
      if (!ec && *pausing) sock.cancel(ignored);
    });
    auto [wec] = co_await stream.socket().async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    *pausing = false;
    pause.cancel();
    co_return wec == asio::error::operation_aborted;
  }

  // Waits until the socket has bytes (or its end) within the request time-out.
  asio::awaitable<std::optional<Error>> readable(beast::tcp_stream& stream) {
    asio::steady_timer limit(io);
    struct Wait {
      bool waiting = true, late = false;
    };
    auto w = std::make_shared<Wait>();
    limit.expires_after(opts.request_timeout);
    limit.async_wait([w, &sock = stream.socket()](beast::error_code ec) {
      beast::error_code ignored;
      if (!ec && w->waiting) w->late = true, sock.cancel(ignored);
    });
    auto [wec] = co_await stream.socket().async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    w->waiting = false;
    limit.cancel();
    if (w->late) co_return Error("request body: " + beast::error_code(beast::error::timeout).message());
    if (wec) co_return Error("request body: " + wec.message());
    co_return std::nullopt;
  }

  // The pieces of a body of known length for a sink that splices: socket to
  // pipe on the loop, pipe to wherever the sink puts them on its lane, a few
  // pipes queued ahead of the sink so it never waits on the loop between them.
  asio::awaitable<void> splice_pieces(beast::tcp_stream& stream, beast::flat_buffer& buf, uint64_t& remaining,
                                      std::optional<Error>& broken, std::unique_ptr<Pipe> cur,
                                      const std::shared_ptr<BodySink>& sink, Lane* lane,
                                      const std::shared_ptr<Feed>& feed, asio::steady_timer& wake) {
    int sock = stream.socket().native_handle();
    std::size_t len = 0;
    bool full = false;  // the pipe took no more, though the socket had bytes
    auto fresh = [&]() -> std::unique_ptr<Pipe> {
      {
        std::lock_guard lk(feed->mu);
        if (!feed->pipes.empty()) {
          auto p = std::move(feed->pipes.back());
          feed->pipes.pop_back();
          return p;
        }
      }
      return Pipe::make();
    };
    auto sysError = [](int e) { return Error("request body: " + std::generic_category().message(e)); };
    while (true) {
      bool more = !broken && remaining > 0 && feed->wanted;
      if (!feed->wanted) break;
      // A full pipe is queued behind the others; a partial one only while
      // the sink has nothing else, so a fast body goes in whole pieces.
      if (len > 0 && feed->held < kAhead &&
          (full || len >= cur->room || (feed->held == 0 && (!more || co_await paused(stream))))) {
        queue_piece(lane, feed, sink, std::move(cur), len);
        len = 0;
        full = false;
        cur = fresh();
        if (!cur) {
          broken = sysError(errno);
          break;
        }
        continue;
      }
      if (!more && len == 0) break;
      if (more && len < cur->room && !full) {
        std::size_t room = std::size_t(std::min<uint64_t>(cur->room - len, remaining));
        ssize_t k;
        if (buf.size() > 0) {
          // What came with the header goes into the pipe as it is.
          auto b = buf.data();
          k = ::write(cur->w, b.data(), std::min(b.size(), room));
          if (k > 0) buf.consume(std::size_t(k));
        } else {
          k = ::splice(sock, nullptr, cur->w, nullptr, room, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        }
        if (k > 0) {
          len += std::size_t(k);
          remaining -= uint64_t(k);
          continue;
        }
        if (k == 0) {
          broken = Error("request body: " + beast::error_code(bhttp::error::partial_message).message());
          continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          broken = sysError(errno);
          continue;
        }
        beast::error_code aec;
        if (len > 0 && (buf.size() > 0 || stream.socket().available(aec) > 0)) {
          full = true;
          continue;
        }
        broken = co_await readable(stream);
        continue;
      }
      // The pipe is full (or the body is in) and the sink has enough queued.
      co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    while (feed->held > 0) co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  // Reads the body into the sink and has it answer; true when the whole body was read.
  asio::awaitable<bool> feed_body(beast::tcp_stream& stream, beast::flat_buffer& buf,
                                  bhttp::request_parser<bhttp::empty_body>& hp, std::size_t limit,
                                  std::shared_ptr<BodySink> sink, Lane* lane, std::shared_ptr<Feed> feed) {
    asio::steady_timer wake(io, asio::steady_timer::time_point::max());
    feed->wake = &wake;
    struct Unhook {
      Feed* f;
      ~Unhook() { f->wake = nullptr; }
    } unhook{feed.get()};

    std::optional<Error> broken;
    // A body of known length is read straight into the piece, as the socket
    // gives it; a chunked one goes through the parser.
    std::optional<uint64_t> remaining;
    std::optional<bhttp::request_parser<bhttp::buffer_body>> parser;
    bool expect = beast::iequals(hp.get()[bhttp::field::expect], "100-continue");
    if (hp.content_length() && *hp.content_length() > limit) {
      broken = Error("request body too large");
      remaining = 0;
    } else if (!hp.chunked()) {
      remaining = hp.content_length().value_or(0);
    } else {
      parser.emplace(std::move(hp));
      parser->body_limit(limit);
      // The buffer was sized for the header: chunks are read in larger bites.
      buf.reserve(64 << 10);
    }
    auto done = [&] { return remaining ? *remaining == 0 : parser->is_done(); };

    // A client that waits for leave to send is given it now.
    if (!broken && !done() && expect) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream.expires_after(opts.request_timeout);
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(kContinue.data(), kContinue.size()),
                                                asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) broken = Error("request body: " + ec.message());
    }

    auto fresh = [&] {
      std::lock_guard lk(feed->mu);
      if (feed->spare.empty()) return std::make_unique_for_overwrite<char[]>(kPiece);
      auto p = std::move(feed->spare.back());
      feed->spare.pop_back();
      return p;
    };
    std::unique_ptr<char[]> cur;
    std::size_t len = 0;
    bool spliced = false;
    if (remaining && !broken && !done() && sink->splices()) {
      if (auto first = Pipe::make()) {
        co_await splice_pieces(stream, buf, *remaining, broken, std::move(first), sink, lane, feed, wake);
        spliced = true;
      }
    }
    if (!spliced) cur = fresh();
    while (!spliced) {
      bool more = !broken && !done() && feed->wanted;
      if (!feed->busy) {
        if (!feed->wanted) break;
        if (len > 0 && (!more || len == kPiece || co_await paused(stream))) {
          auto piece = std::make_shared<std::unique_ptr<char[]>>(std::move(cur));
          hand(lane, feed, [sink, piece, len](Feed& f) {
            f.wanted = sink->data(std::string_view(piece->get(), len));
            std::lock_guard lk(f.mu);
            f.spare.push_back(std::move(*piece));
          });
          cur = fresh();
          len = 0;
          continue;
        }
        if (!more) break;
      }
      if (more && len < kPiece) {
        char* at = cur.get() + len;
        std::size_t room = kPiece - len;
        if (remaining) {
          room = std::size_t(std::min<uint64_t>(room, *remaining));
          if (buf.size() > 0) {
            std::size_t k = asio::buffer_copy(asio::buffer(at, room), buf.data());
            buf.consume(k);
            len += k;
            *remaining -= k;
            continue;
          }
          stream.expires_after(opts.request_timeout);
          auto [ec, k] = co_await stream.async_read_some(asio::buffer(at, room), asio::as_tuple(asio::use_awaitable));
          len += k;
          *remaining -= k;
          if (ec == asio::error::eof) ec = bhttp::error::partial_message;
          if (ec && *remaining > 0) broken = Error("request body: " + ec.message());
        } else {
          parser->get().body().data = at;
          parser->get().body().size = room;
          parser->get().body().more = true;
          stream.expires_after(opts.request_timeout);
          auto [ec, k] = co_await bhttp::async_read_some(stream, buf, *parser, asio::as_tuple(asio::use_awaitable));
          (void)k;
          len += room - parser->get().body().size;
          if (ec == bhttp::error::need_buffer) ec = {};
          if (ec == bhttp::error::body_limit) broken = Error("request body too large");
          else if (ec) broken = Error("request body: " + ec.message());
        }
        continue;
      }
      // The piece is full and the sink still has the last one.
      co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    while (feed->busy) co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
    hand(lane, feed, [sink, broken](Feed& f) {
      try {
        sink->end(f.answer, broken);
      } catch (const std::exception&) {
        f.answer.fault();
      }
    });
    while (feed->busy) co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return !broken && done();
  }

  asio::awaitable<void> streamed(std::shared_ptr<beast::tcp_stream> stream, beast::flat_buffer& buf,
                                 bhttp::request_parser<bhttp::empty_body>& hp, Request& req, std::size_t limit,
                                 unsigned version) {
    bool head = hp.get().method() == bhttp::verb::head;
    stream->expires_never();
    BufferedWriter w;
    w.streams_ = true;
    std::function<void()> work = [&] { guarded(handler, w, req); };
    co_await on_pool(work);
    BufferedWriter* out = &w;
    bool empty = !hp.chunked() && hp.content_length().value_or(0) == 0;
    bool finished = false;
    std::shared_ptr<Feed> feed;
    if (w.sink_) {
      feed = std::make_shared<Feed>();
      finished = co_await feed_body(*stream, buf, hp, limit, w.sink_, w.lane_, feed);
      out = &feed->answer;
    }
    bhttp::response<bhttp::string_body> res{bhttp::status(out->status()), version};
    for (const auto& [k, v] : out->headers_.all()) res.insert(k, v);
    res.body() = std::move(out->body_);
    res.keep_alive(false);
    res.prepare_payload();
    if (head) res.body().clear();
    stream->expires_after(opts.request_timeout);
    co_await bhttp::async_write(*stream, res, asio::as_tuple(asio::use_awaitable));
    if (w.sink_ ? !finished : !empty) {
      // A client still sending would see its connection reset, and maybe
      // lose this answer with it: stop reading only once it has had time.
      beast::error_code ec;
      stream->socket().shutdown(tcp::socket::shutdown_send, ec);
      stream->expires_after(std::chrono::seconds(2));
      char sink[16384];
      for (int i = 0; i < 4096; ++i) {
        auto [rec, rn] = co_await stream->async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        (void)rn;
        if (rec) break;
      }
    }
  }

  asio::awaitable<void> session(tcp::socket sock) {
    beast::error_code ec;
    std::string remote;
    {
      auto ep = sock.remote_endpoint(ec);
      remote = ec ? "" : endpoint_text(ep);
    }
    auto stream = std::make_shared<beast::tcp_stream>(std::move(sock));
    uint64_t id;
    {
      std::lock_guard lk(mu);
      id = next_id++;
      conns[id] = stream;
    }
    auto forget = [&] {
      std::lock_guard lk(mu);
      conns.erase(id);
    };
    beast::flat_buffer buf;
    bool first = true;
    while (!stopping) {
      bhttp::request_parser<bhttp::empty_body> hp;
      hp.header_limit(std::uint32_t(opts.header_limit));
      // The path's own limit is applied once the header is known (below).
      hp.body_limit(boost::none);
      stream->expires_after(first ? opts.request_timeout : opts.idle_timeout);
      first = false;
      auto [rec, rn] = co_await bhttp::async_read_header(*stream, buf, hp, asio::as_tuple(asio::use_awaitable));
      (void)rn;
      if (rec) break;
      {
        std::lock_guard lk(mu);
        ++in_flight;
      }
      struct Done {
        Impl* self;
        ~Done() {
          std::lock_guard lk(self->mu);
          if (--self->in_flight == 0) self->idle.notify_all();
        }
      } done{this};

      Request req = to_request(hp.get(), remote);
      std::size_t limit = opts.body_limit(req);
      unsigned version = hp.get().version();
      // A streamed body meets its limit as the handler reads it, so the
      // handler answers a body that is too large in its own words.
      if (opts.stream_body && opts.stream_body(req)) {
        co_await streamed(stream, buf, hp, req, limit, version);
        break;
      }
      if (hp.content_length() && *hp.content_length() > limit) {
        co_await bhttp::async_write(*stream, plain(413, "request body too large", version),
                                    asio::as_tuple(asio::use_awaitable));
        break;
      }
      bhttp::request_parser<bhttp::string_body> bp(std::move(hp));
      bp.body_limit(limit);
      stream->expires_after(opts.request_timeout);
      auto [bec, bn] = co_await bhttp::async_read(*stream, buf, bp, asio::as_tuple(asio::use_awaitable));
      (void)bn;
      if (bec == bhttp::error::body_limit) {
        co_await bhttp::async_write(*stream, plain(413, "request body too large", version),
                                    asio::as_tuple(asio::use_awaitable));
        break;
      }
      if (bec) break;
      auto breq = bp.release();
      req.body = std::move(breq.body());
      stream->expires_never();

      BufferedWriter w(&io, weak_from_this());
      bool answered = false;
      if (opts.inline_handler) {
        try {
          answered = opts.inline_handler(w, req);
        } catch (const std::exception&) {
          w.fault();
          answered = true;
        }
      }
      std::function<void()> work = [&] { guarded(handler, w, req); };
      if (!answered && !w.later_) {
        auto hangup = std::make_shared<std::stop_source>();
        req.gone = hangup->get_token();
        watch_hangup(stream, hangup);
        co_await on_pool(work);
        // Ends the watch; its handler sees the cancellation and does nothing.
        beast::error_code cec;
        stream->socket().cancel(cec);
      }

      BufferedWriter* out = &w;
      if (auto st = w.later_) {
        asio::steady_timer timer(io);
        timer.expires_after(st->timeout);
        bool ready;
        {
          std::lock_guard lk(st->mu);
          ready = st->given;
          if (!ready) st->timer = &timer;
        }
        if (!ready) co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        {
          std::lock_guard lk(st->mu);
          st->timer = nullptr;
          if (!st->given) {
            st->given = true;
            try {
              if (st->on_timeout) st->on_timeout(st->out);
              else text(st->out, 503, "timed out");
            } catch (const std::exception&) {
              st->out.fault();
            }
          }
        }
        out = &st->out;
      }

      if (w.upgrade_) {
        forget();
        auto up = std::make_unique<Upgrade>(std::move(*stream), std::move(buf), std::move(breq));
        w.upgrade_(std::move(up));
        co_return;
      }

      bhttp::response<bhttp::string_body> res{bhttp::status(out->status()), version};
      for (const auto& [k, v] : out->headers_.all()) res.insert(k, v);
      bool head = breq.method() == bhttp::verb::head;
      res.body() = std::move(out->body_);
      res.keep_alive(breq.keep_alive() && !stopping);
      res.prepare_payload();
      if (head) res.body().clear();
      stream->expires_after(opts.request_timeout);
      bool keep = res.keep_alive();
      bhttp::serializer<false, bhttp::string_body> sr{res};
      if (head) sr.split(true);
      beast::error_code wec;
      if (head) {
        std::tie(wec, std::ignore) = co_await bhttp::async_write_header(*stream, sr, asio::as_tuple(asio::use_awaitable));
      } else {
        std::tie(wec, std::ignore) = co_await bhttp::async_write(*stream, sr, asio::as_tuple(asio::use_awaitable));
      }
      if (wec || !keep) break;
    }
    stream->socket().shutdown(tcp::socket::shutdown_send, ec);
    stream->close();
    forget();
  }
};

Server::Server(Handler handler, ServerOptions opts)
    : impl_(std::make_shared<Impl>(std::move(handler), std::move(opts))) {}

Server::~Server() {
  impl_->stopping = true;
  impl_->guard.reset();
  impl_->io.stop();
  for (auto& t : impl_->io_threads) t.join();
  // The loop is stopped: nothing else touches the sockets now.
  beast::error_code ec;
  impl_->acceptor.close(ec);
  for (auto& [id, s] : impl_->conns) s->socket().close(ec);
  impl_->pool.join();
}

Result<> Server::listen(const std::string& address, int port, std::chrono::milliseconds wait) {
  beast::error_code ec;
  auto addr = asio::ip::make_address(address, ec);
  if (ec) {
    tcp::resolver res(impl_->io);
    auto found = res.resolve(address, std::to_string(port), ec);
    if (ec || found.empty()) return fail("listen tcp " + address + ": " + ec.message());
    addr = found.begin()->endpoint().address();
  }
  tcp::endpoint ep(addr, static_cast<unsigned short>(port));
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    tcp::acceptor& a = impl_->acceptor;
    a.close(ec);
    a.open(ep.protocol(), ec);
    if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return {};
    if (std::chrono::steady_clock::now() >= deadline) {
      std::string host = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
      std::string why = ec.message();
      if (!why.empty()) why[0] = char(std::tolower(static_cast<unsigned char>(why[0])));
      return fail("listen tcp " + host + ":" + std::to_string(port) + ": bind: " + why);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

int Server::port() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Server::start() {
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->io_threads.emplace_back([impl = impl_.get()] { impl->io.run(); });
}

void Server::shutdown(std::chrono::milliseconds deadline) {
  impl_->stopping = true;
  Impl* impl = impl_.get();
  asio::post(impl_->io, [impl] {
    beast::error_code ec;
    impl->acceptor.close(ec);
  });
  {
    std::unique_lock lk(impl_->mu);
    impl_->idle.wait_for(lk, deadline, [&] { return impl_->in_flight == 0; });
  }
  // Connections still open (idle keep-alives, or requests past the deadline) are dropped.
  std::promise<void> closed;
  auto fut = closed.get_future();
  asio::post(impl_->io, [impl, &closed] {
    std::map<uint64_t, std::shared_ptr<beast::tcp_stream>> conns;
    {
      std::lock_guard lk(impl->mu);
      conns = impl->conns;
    }
    for (auto& [id, s] : conns) s->close();
    closed.set_value();
  });
  if (!impl_->io_threads.empty()) fut.wait_for(std::chrono::seconds(1));
}

boost::asio::io_context& Server::io() { return impl_->io; }

void Server::post_work(std::function<void()> f) { asio::post(impl_->pool, std::move(f)); }

}  // namespace kelm::httpd
