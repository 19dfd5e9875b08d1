// The channel and the WebSocket client, against a real Beast server on
// loopback (and through a TLS front for wss).
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <stdlib.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "desktop/app/testkit/eventually.hpp"
#include "desktop/core/channel.hpp"
#include "desktop/core/chat.hpp"
#include "desktop/core/ws.hpp"
#include "kelm/testkit/listener.hpp"
#include "kelm/testkit/tls.hpp"
#include "desktop/core/download_test_support.hpp"

namespace varlith::core {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

// Follows one channel through its states. Strong and weak senders feed the same queue in order;
// the receiver sees the end when the last strong sender goes, while a send fails only when the
// receiver has gone.
TEST(Channel, SendersReceiverAndClosing) {
  auto [tx, rx] = make_channel<int>();
  {
    auto tx2 = tx;
    auto weak = tx.weak();
    EXPECT_TRUE(tx2.send(1));
    EXPECT_TRUE(weak.send(2)) << "a weak sender sends like any other";
  }
  // `tx2` and the inner weak sender are gone by now, yet their values are still queued and `tx`
  // keeps the channel open.
  std::optional<int> v;
  EXPECT_EQ(rx.try_recv(v), Recv::Value);
  EXPECT_EQ(*v, 1);
  v.reset();
  EXPECT_EQ(rx.try_recv(v), Recv::Value);
  EXPECT_EQ(*v, 2);
  // Drained but with `tx` still alive, so the answer is Empty; the same call below gives Closed
  // once `tx` has been moved away and destroyed.
  EXPECT_EQ(rx.try_recv(v), Recv::Empty);

  // Taken while `tx` is still valid, because the next line moves the last strong sender into a
  // scope that ends at once.
  auto weak = tx.weak();
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv(v), Recv::Closed) << "a weak sender does not keep the channel open";
  EXPECT_TRUE(weak.send(3)) << "the receiver is still there";
  rx.close();
  // After `close` the send reports failure by its result, and `closed` lets a sender learn the
  // same without sending.
  EXPECT_FALSE(weak.send(4));
  EXPECT_TRUE(weak.closed());
}

TEST(Channel, TheReceiverWaitsOnTheRuntimeForAnotherThread) {
  auto [tx, rx] = make_channel<std::string>();
  // The receiver is passed as a parameter, not captured: the parameter lives in the coroutine's
  // frame, whereas the lambda object is a temporary that is gone before the task ends.
  auto job = spawn_job([](Receiver<std::string> rx) -> Task<std::vector<std::string>> {
    std::vector<std::string> got;
    while (auto v = co_await rx.recv()) got.push_back(*v);
    co_return got;
  }(std::move(rx)));
  // The thread's closure owns the sole sender. When the thread ends the closure is destroyed, and
  // that is what makes `recv` return nothing and ends the loop above.
  std::thread t([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 100; ++i) tx.send(std::to_string(i));
    // The pause gives the receiver time to drain the queue and go to sleep, so the last value has
    // to wake it from another thread.
    std::this_thread::sleep_for(5ms);
    tx.send("last");
  });
  t.join();
  auto got = job.wait();
  ASSERT_TRUE(got);
  // The loop's 100 values and "last" make 101.
  ASSERT_EQ(got->size(), 101u) << "the end came only after every value, when the last sender went";
  EXPECT_EQ(got->front(), "0");
  EXPECT_EQ(got->back(), "last");
}

// Checks two properties of `race`: it does not favour a source by its position, and it wakes by
// itself at a due instant when nothing is ready.
TEST(Race, EveryReadySourceCanWinAndTimedSourcesWake) {
  std::array<int, 4> wins{};
  auto job = spawn_job([](std::array<int, 4>& wins) -> Task<bool> {
    auto w = Waker::make(co_await current_strand());
    RaceBudget b;
    // All four sources are ready each time and none is timed, so the choice is up to `race` alone.
    // A fixed preference for the first would leave the other counters at 0.
    for (int i = 0; i < 400; ++i) ++wins[co_await race(*w, b, 4, [](std::size_t) { return true; }, [] { return std::nullopt; })];
    // Nothing ready: the race sleeps until the due instant, then the source is ready.
    const auto due = SteadyClock::now() + 20ms;
    // Source 0 is never ready and source 1 only from `due` on, and the test never signals the
    // waker, so the due instant is what can end this wait. The right answer is 1, and not before
    // `due`.
    auto src = co_await race(*w, b, 2, [&](std::size_t i) { return i == 1 && SteadyClock::now() >= due; },
                             [&]() -> std::optional<SteadyClock::time_point> { return due; });
    co_return src == 1 && SteadyClock::now() >= due;
  }(wins));
  auto ok = job.wait();
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok);
  // The mean is 100 wins for each source; a floor of 40 leaves wide room for chance while still
  // catching a source that is starved.
  for (int n : wins) EXPECT_GT(n, 40) << "each of four ready sources wins about a quarter of 400 races";
}

// A loopback WebSocket server; what it does depends on the path.
// A sender held to a budget waits until the receiver takes: however long
// the receiver takes nothing, no more than one value past the budget waits
// for it; and a receiver that goes frees the waiting sender.
TEST(Channel, ASenderWithinABudgetWaitsForTheReceiver) {
  // Each value weighs 10 against a budget of 15. Value 0 leaves 10 queued, so its send returns and
  // `sent` becomes 1; value 1 makes 20, so its send waits. Taking value 0 brings the queue back to
  // 10, value 1's send returns, `sent` becomes 2, and value 2 waits in turn.
  auto [tx, rx] = make_channel<int>();
  std::atomic<int> sent{0};
  std::atomic<bool> ended{false};
  spawn_task(make_strand(), [](Sender<int> tx, std::atomic<int>& sent, std::atomic<bool>& ended) -> Task<void> {
    for (int i = 0; i < 100; ++i) {
      if (!co_await tx.send_within(i, 10, 15)) break;
      // Set after the send returns, so a value that is queued but still waiting is not counted
      // yet.
      sent = i + 1;
    }
    ended = true;
  }(std::move(tx), sent, ended));
  auto eventually = [](const std::function<bool()>& pred) { return desk_test::eventually(pred, 30s, 1ms); };
  std::optional<int> v;
  for (int taken = 0; taken < 20; ++taken) {
    // The sender has gone as far as it may: its value after the one at the
    // budget is queued and it waits.
    ASSERT_TRUE(eventually([&] { return sent.load() >= taken + 1; })) << taken;
    // The wait above shows that the sender got at least this far; the equality shows that it went
    // no further.
    EXPECT_EQ(sent.load(), taken + 1) << "two values of 10 wait at a budget of 15";
    v.reset();
    ASSERT_EQ(rx.try_recv(v), Recv::Value);
    EXPECT_EQ(*v, taken) << "in order";
  }
  EXPECT_FALSE(ended.load());
  // The sender is waiting inside `send_within` at this point. Closing makes that call return
  // false, which breaks its loop.
  rx.close();
  EXPECT_TRUE(eventually([&] { return ended.load(); })) << "a receiver that goes frees the sender";
  // A count of 100 would mean that the loop ran to its end and was not stopped by the close.
  EXPECT_LT(sent.load(), 100);
}

// One thread accepts and each connection gets a worker running `serve` with blocking calls. `m`
// guards the headers, the noted closes and `go`, which workers and the test share. The destructor
// joins the workers, so a test must have ended its client streams, and released a held one, before
// the server goes out of scope.
struct Server {
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port, which `port` reads back; tests can then run side by
  // side without clashing.
  tcp::acceptor acc{io, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  std::thread thread;
  std::vector<std::thread> workers;
  std::mutex m;
  std::vector<std::string> request_headers;  // "name: value", of the last request
  std::vector<std::string> closes;           // what the peer's close frames carried
  std::atomic<int> connections{0};
  std::condition_variable go_cv;      // the test lets a held stream go on
  std::condition_variable closed_cv;  // a close frame was noted
  bool go = false;

  Server() {
    thread = std::thread([this] {
      for (;;) {
        tcp::socket s(io);
        boost::system::error_code ec;
        acc.accept(s, ec);
        if (ec) return;
        // Counted at the TCP accept, before a byte is read, so a connection that never sends a
        // request would count too.
        ++connections;
        std::lock_guard l(m);
        workers.emplace_back([this, s = std::move(s)]() mutable { serve(std::move(s)); });
      }
    });
  }
  ~Server() {
    // A blocking accept wakes on shutdown, not on close.
    ::shutdown(acc.native_handle(), SHUT_RDWR);
    // Once this thread has ended no worker can be added, so the loop below walks `workers` without
    // the lock.
    thread.join();
    // The streams of the connections belong to io: they end first.
    for (auto& w : workers) w.join();
    boost::system::error_code ec;
    acc.close(ec);
  }
  int port() const { return acc.local_endpoint().port(); }

  // Reads the HTTP request itself, so that it can note the headers and choose by path, and only
  // then hands it to the WebSocket's accept. A path with no branch, such as `/echo`, goes straight
  // to the echo loop at the end.
  void serve(tcp::socket s) {
    try {
      beast::flat_buffer buf;
      bhttp::request<bhttp::string_body> req;
      bhttp::read(s, buf, req);
      {
        std::lock_guard l(m);
        request_headers.clear();
        for (auto& f : req) request_headers.push_back(std::string(f.name_string()) + ": " + std::string(f.value()));
      }
      // The query is cut off: `/echo?session=s&client=c` becomes `/echo`. With no question mark
      // `find` gives npos and the whole target is kept.
      const std::string path(req.target().substr(0, req.target().find('?')));
      // An ordinary HTTP answer in place of the upgrade, which the client has to report as a
      // status error.
      if (path == "/plain") {
        bhttp::response<bhttp::string_body> res{bhttp::status::unauthorized, 11};
        res.body() = "{\"error\":\"no\"}";
        res.prepare_payload();
        bhttp::write(s, res);
        return;
      }
      websocket::stream<tcp::socket> ws(std::move(s));
      ws.set_option(websocket::stream_base::decorator(
          [](websocket::response_type& r) { r.set(bhttp::field::sec_websocket_protocol, "tty"); }));
      ws.accept(req);
      if (path == "/ping") {
        // The ping goes out ahead of the text, so the client meets it during the read that returns
        // "after".
        ws.ping("hello");
        ws.text(true);
        ws.write(boost::asio::buffer(std::string("after")));
      } else if (path == "/close") {
        ws.close(websocket::close_reason(static_cast<websocket::close_code>(4001), "bye"));
      } else if (path == "/close0") {
        ws.close(websocket::close_reason{});
      } else if (path == "/api/chat/stream") {
        // What a stream may carry that is no event, between two appends.
        for (const char* f : {"not json", R"({"event":"ping","data":{}})", R"({"event":"Snapshot","data":{}})",
                              R"({"event":"append","data":{"messages":[{"role":"user"}]}})",
                              R"({"id":1,"event":"append","data":{"messages":[{"id":"a"}]}})",
                              R"({"event":"append","data":{"messages":[{"id":"x","id":"y"}]}})"}) {
          // Of these six frames the fifth alone counts as an event for the client, its extra
          // top-level `id` notwithstanding. The others are no JSON, carry another event name, have
          // a message without an `id`, or repeat a key.
          ws.text(true);
          ws.write(boost::asio::buffer(std::string(f)));
        }
        // The content is a well-formed append, but in a binary frame; `bin` must not show up in
        // what the client reads.
        ws.binary(true);
        ws.write(boost::asio::buffer(std::string(R"({"event":"append","data":{"messages":[{"id":"bin"}]}})")));
        ws.text(true);
        ws.write(boost::asio::buffer(std::string(R"({"event":"append","data":{"messages":[{"id":"b"}]}})")));
        ws.close(websocket::close_reason(websocket::close_code::normal));
      } else if (path == "/api/chat/held") {
        ws.text(true);
        ws.write(boost::asio::buffer(std::string(R"({"event":"append","data":{"messages":[{"id":"a"}]}})")));
        {
          std::unique_lock l(m);
          // The wait gives up `m` while it sleeps, so the test can take it to set `go`. The
          // predicate covers a `go` that was set before the worker got here.
          go_cv.wait(l, [&] { return go; });
        }
        ws.write(boost::asio::buffer(std::string(R"({"event":"append","data":{"messages":[{"id":"b"}]}})")));
      } else if (path == "/big") {
        ws.binary(true);
        // One byte over the client's limit: 16777216 + 1 = 16777217.
        ws.write(boost::asio::buffer(std::string(kWsMessageMax + 1, 'x')));
      }
      for (;;) {
        beast::flat_buffer in;
        boost::system::error_code ec;
        ws.read(in, ec);
        // A close from the peer ends the read with this error; the code and reason are noted as
        // one string, such as "4001 done". A dropped connection ends the worker without a note.
        if (ec == websocket::error::closed) {
          std::lock_guard l(m);
          closes.push_back(std::to_string(static_cast<int>(ws.reason().code)) + " " + std::string(ws.reason().reason.data(), ws.reason().reason.size()));
          closed_cv.notify_all();
        }
        if (ec) return;
        // The echo goes back in the kind it came in, so a test can check text and binary apart.
        ws.text(ws.got_text());
        ws.write(in.data());
      }
    } catch (const std::exception&) {
    }
  }
};

template <class T>
T run(Task<T> t) {
  // An empty result means that the job was dropped before it finished; the exception turns that
  // into a failure of the test.
  auto r = run_blocking(std::move(t));
  if (!r) throw std::runtime_error("job dropped");
  return std::move(*r);
}

Task<Result<std::shared_ptr<WsStream>>> open(std::string url, WsConnectOptions o = {}) {
  // The parsed URL is dereferenced unchecked, so callers must pass one that parses.
  co_return co_await ws_connect(*parse_url(url), std::move(o));
}

TEST(WsClient, EchoesHeadersInOrderAndClosesWithOrWithoutACode) {
  Server srv;
  const std::string base = "ws://127.0.0.1:" + std::to_string(srv.port());
  auto got = run([](std::string base) -> Task<std::vector<std::string>> {
    WsConnectOptions o;
    o.subprotocol = "tty";
    o.headers = {{"x-varlith-token", "t1"}, {"cookie", "a=b"}};
    auto s = co_await open(base + "/echo?session=s&client=c", o);
    if (!s) co_return std::vector<std::string>{"connect: " + s.error().chain()};
    std::vector<std::string> out;
    (void)co_await (*s)->write(false, "text one", 1s);
    (void)co_await (*s)->write(true, std::string("0\x00\xff", 3), 1s);
    for (int i = 0; i < 2; ++i) {
      // The kind is printed as its enum number, Text 0 and Binary 1, which gives the "0:" and "1:"
      // prefixes expected below.
      auto m = co_await (*s)->read();
      out.push_back(m ? std::to_string(m->kind) + ":" + m->data : "error " + m.error().text);
    }
    auto c = co_await (*s)->close(4001, "done", 2s);
    out.push_back(c ? "closed" : "close failed: " + c.error().text);
    auto s2 = co_await open(base + "/echo");
    if (s2) (void)co_await (*s2)->close(std::nullopt, "", 2s);
    co_return out;
  }(base));
  // The explicit length of 5 keeps the zero byte, at which a plain literal would be cut: two bytes
  // of prefix and three of data.
  EXPECT_EQ(got, (std::vector<std::string>{"0:text one", std::string("1:0\x00\xff", 5), "closed"}));
  // The server's threads note a close after the client has already moved on,
  // each in its own time: the second connection's can come first.
  std::unique_lock l(srv.m);
  // The predicate is checked under the lock, so a note made before the wait is not missed. `l` is
  // released before `srv` is destroyed, whose workers may still need the mutex.
  srv.closed_cv.wait_for(l, 10s, [&] { return srv.closes.size() >= 2; });
  // Beast reads a close frame with no payload as code 0.
  std::multiset<std::string> closes(srv.closes.begin(), srv.closes.end());
  EXPECT_EQ(closes, (std::multiset<std::string>{"4001 done", "0 "}));
}

TEST(WsClient, HeadersKeepTheirOrder) {
  Server srv;
  const std::string base = "ws://127.0.0.1:" + std::to_string(srv.port());
  run([](std::string base) -> Task<int> {
    WsConnectOptions o;
    o.subprotocol = "tty";
    o.headers = {{"x-varlith-token", "t1"}, {"cookie", "a=b"}};
    auto s = co_await open(base + "/echo", o);
    if (s) (void)co_await (*s)->close(std::nullopt, "", 2s);
    co_return 0;
  }(base));
  std::lock_guard l(srv.m);
  std::vector<std::string> mine;
  // Beast adds fields of its own to the request; filtering leaves the three that the test set,
  // still in the order they arrived.
  for (auto& h : srv.request_headers)
    if (h.starts_with("Sec-WebSocket-Protocol") || h.starts_with("x-varlith") || h.starts_with("cookie")) mine.push_back(h);
  EXPECT_EQ(mine, (std::vector<std::string>{"Sec-WebSocket-Protocol: tty", "x-varlith-token: t1", "cookie: a=b"}));
}

TEST(WsClient, PingsClosesPlainAnswersAndLimits) {
  Server srv;
  const std::string base = "ws://127.0.0.1:" + std::to_string(srv.port());
  auto got = run([](std::string base) -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    auto s = co_await open(base + "/ping");
    std::string seen;
    (*s)->on_control([&seen](WsControl c, std::string_view p) {
      if (c == WsControl::Ping) seen += "ping " + std::string(p);
    });
    // The hook is in place before this first read, and the ping is handled within it, so `seen` is
    // filled by the time the message returns.
    auto m = co_await (*s)->read();
    out.push_back(seen + " then " + (m ? m->data : m.error().text));

    for (std::string path : {"/close", "/close0"}) {
      auto c = co_await open(base + path);
      auto cm = co_await (*c)->read();
      // `/close` gives "4001 bye"; `/close0` has no payload, so the code is 1005 and the reason
      // empty, leaving "1005 " with its trailing space.
      out.push_back(cm && cm->kind == WsMessage::Close ? std::to_string(cm->code) + " " + cm->reason : "no close");
    }
    auto plain = co_await open(base + "/plain");
    // The number appears twice in "HTTP 401 401": once in the error's text and once from its
    // status field.
    out.push_back(plain ? "opened" : plain.error().text + " " + std::to_string(plain.error().status.value_or(0)));

    auto big = co_await open(base + "/big");
    auto bm = co_await (*big)->read();
    out.push_back(bm ? "read " + std::to_string(bm->data.size()) : "read error");

    WsConnectOptions bad;
    bad.headers = {{"x-varlith-token", "a\nb"}};
    auto b = co_await open(base + "/echo", bad);
    out.push_back(b ? "opened" : b.error().text);
    co_return out;
  }(base));
  EXPECT_EQ(got, (std::vector<std::string>{"ping hello then after", "4001 bye", "1005 ", "HTTP 401 401", "read error",
                                           "invalid header value"}));
  // The five are /ping, /close, /close0, /plain and /big; the sixth `open` failed on its header
  // value.
  EXPECT_EQ(srv.connections.load(), 5) << "the bad header was refused before connecting";
}

TEST(WsClient, WssGoesThroughTheTlsContextAndChecksTheHost) {
  // The process's one authority: the TLS context reads it once, whichever
  // test uses it first.
  const auto& ca = varlith::core::test_download::shared_ca();
  ::setenv("SSL_CERT_FILE", ca.caFile.c_str(), 1);
  Server srv;
  kelm::testkit::TlsFront front(ca, srv.port());
  auto got = run([](int port) -> Task<std::string> {
    // The client compares the certificate with the URL's host, so the front's certificate has to
    // be valid for 127.0.0.1.
    auto s = co_await open("wss://127.0.0.1:" + std::to_string(port) + "/echo");
    if (!s) co_return "connect: " + s.error().text;
    (void)co_await (*s)->write(false, "over tls", 1s);
    auto m = co_await (*s)->read();
    co_return m ? m->data : m.error().text;
  }(front.port()));
  EXPECT_EQ(got, "over tls");
}

TEST(ChatStream, SkipsWhatIsNoEventAndEndsWithTheStream) {
  Server srv;
  ApiTarget t{*parse_url("http://127.0.0.1:" + std::to_string(srv.port())), TokenAuth{"tok-1"}};
  auto got = run([](ApiTarget t) -> Task<std::string> {
    ChatRef c{"%3", std::nullopt};  // g++ 12 cannot take a braced list inside a co_await
    auto rx = co_await open_chat_stream(t, c, 50);
    if (!rx) co_return "open: " + rx.error().text;
    std::string seen;
    // `recv` returns nothing once the reader has dropped its sender, which here follows the
    // server's normal close; "end" is appended after that.
    while (auto ev = co_await rx->recv()) {
      // `get_if` gives null for another kind of event, so one that slipped through would show as
      // "other" in the result.
      auto* a = std::get_if<chat_event::Append>(&*ev);
      seen += a && a->messages.size() == 1 ? a->messages[0].id + " " : "other ";
    }
    co_return seen + "end";
  }(t));
  EXPECT_EQ(got, "a b end");
  std::lock_guard l(srv.m);
  EXPECT_NE(std::find(srv.request_headers.begin(), srv.request_headers.end(), "x-varlith-token: tok-1"),
            srv.request_headers.end());
}

TEST(ChatStream, ADroppedReceiverClosesTheSocketAtTheNextMessage) {
  Server srv;
  ApiTarget t{*parse_url("http://127.0.0.1:" + std::to_string(srv.port())), TokenAuth{"t"}};
  auto held = run([](ApiTarget t) -> Task<std::string> {
    auto ws = co_await ws_connect(*parse_url("ws://127.0.0.1:" + std::to_string(t.base.effective_port()) + "/api/chat/held"),
                                  WsConnectOptions{});
    if (!ws) co_return "connect: " + ws.error().text;
    auto [tx, rx] = make_channel<ChatEvent>();
    // The reader task owns the sender and shares the stream, so it goes on after this coroutine
    // has returned and its receiver is destroyed.
    spawn_task(co_await current_strand(), chat_stream_reader(*ws, std::move(tx)));
    auto first = co_await rx.recv();
    co_return first && std::holds_alternative<chat_event::Append>(*first) ? "a" : "none";
    // The receiver goes here, with the coroutine's frame.
  }(t));
  EXPECT_EQ(held, "a");
  {
    std::lock_guard l(srv.m);
    // Set only after `run` has returned, so the second message is sent when the receiver is
    // already gone, and it is this message that makes the reader notice.
    srv.go = true;
  }
  srv.go_cv.notify_all();
  // Takes `m` on each call, so it must not be called with the lock held; the final lock is taken
  // after the polling loop, which waits up to 500 × 10 ms = 5 s.
  auto closed = [&] {
    std::lock_guard l(srv.m);
    return !srv.closes.empty();
  };
  for (int i = 0; i < 500 && !closed(); ++i) std::this_thread::sleep_for(10ms);
  std::lock_guard l(srv.m);
  // Beast reads a close frame without a payload as code 0.
  EXPECT_EQ(srv.closes, std::vector<std::string>{"0 "}) << "a close without a code";
}

TEST(ChatStream, AConnectionThatNeverOpensFailsAt15Seconds) {
  kelm::testkit::SilentListener silent;
  ApiTarget t{*parse_url("http://127.0.0.1:" + std::to_string(silent.port)), TokenAuth{"t"}};
  auto got = run([](ApiTarget t) -> Task<std::string> {
    ChatRef c{"%3", std::nullopt};  // g++ 12 cannot take a braced list inside a co_await
    auto rx = co_await open_chat_stream(t, c, 50);
    co_return rx ? "opened" : rx.error().text;
  }(t));
  // The text is that of an expired time limit, which tells this failure from a refused or broken
  // connection.
  EXPECT_EQ(got, "deadline has elapsed");
}

}  // namespace
}  // namespace varlith::core
