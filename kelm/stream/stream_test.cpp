// The stream helper on a real loopback server: server-sent events read from a
// raw socket, WebSocket streams read with the WebSocket test client.

#include "kelm/stream/stream.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "kelm/base/format.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/httpd/server.hpp"
#include "kelm/testkit/raw.hpp"
#include "kelm/testkit/testkit.hpp"
#include "ttyd/wsclient.hpp"

namespace kelm::stream {
namespace {

using testkit::RawClient;

using namespace std::chrono_literals;

TEST(StreamEncode, Table) {
  struct Case {
    Frame f;
    std::string sse, ws;
  } cases[] = {
      {{"snapshot", 0, Json{{"a", 1}}}, "event: snapshot\nid: 0\ndata: {\"a\":1}\n\n",
       R"({"data":{"a":1},"event":"snapshot","id":0})"},
      {{"note", -7, Json("<b>&</b>")}, "event: note\nid: -7\ndata: \"<b>&</b>\"\n\n",
       R"({"data":"<b>&</b>","event":"note","id":-7})"},
      {{"x", 9007199254740993, Json::array({1, "two"})}, "event: x\nid: 9007199254740993\ndata: [1,\"two\"]\n\n",
       R"({"data":[1,"two"],"event":"x","id":9007199254740993})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeSSE(c.f), c.sse);
    EXPECT_EQ(EncodeWS(c.f), c.ws);
  }
}

TEST(StreamEncode, IsWebsocket) {
  httpd::Request r;
  EXPECT_FALSE(IsWebsocket(r));
  for (const char* v : {"websocket", "WebSocket", "WEBSOCKET"}) {
    r.header.set("upgrade", v);
    EXPECT_TRUE(IsWebsocket(r)) << v;
  }
  r.header.set("upgrade", "h2c");
  EXPECT_FALSE(IsWebsocket(r));
}

// A server whose one handler opens a stream and gives it to the test.
class StreamServer : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<httpd::Server>([this](httpd::ResponseWriter& w, httpd::Request& r) {
      w.header().set("x-extra", "kept");
      auto s = Serve(w, r, opts);
      if (r.path == "/hello") {
        // Sent before the connection is even handed over: it waits in the queue.
        s->send("hi", 1, Json{{"x", 1}});
        s->end();
        return;
      }
      std::lock_guard lk(mu);
      streams.push_back(s);
      cv.notify_all();
    });
    ASSERT_TRUE(server->listen("127.0.0.1", 0));
    server->start();
  }
  void TearDown() override {
    {
      std::lock_guard lk(mu);
      for (auto& s : streams)
        if (s) s->end();
      streams.clear();
    }
    server->shutdown(1s);
  }

  std::shared_ptr<Stream> next_stream() {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 5s, [&] { return streams.size() > taken; });
    return streams.size() > taken ? streams[taken++] : nullptr;
  }

  std::string url(const std::string& path) { return "ws://127.0.0.1:" + std::to_string(server->port()) + path; }

  Options opts;
  std::unique_ptr<httpd::Server> server;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<Stream>> streams;
  std::size_t taken = 0;
};

std::string sseRequest(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
}

TEST_F(StreamServer, ServerSentEvents) {
  RawClient c(server->port(), sseRequest("/events"));
  auto s = next_stream();
  ASSERT_TRUE(s);
  // The stream is open before the first event.
  ASSERT_TRUE(c.read_until("\r\n\r\n"));
  std::string head = to_lower(c.got);
  EXPECT_NE(head.find("200 ok"), std::string::npos) << head;
  EXPECT_NE(head.find("content-type: text/event-stream; charset=utf-8"), std::string::npos) << head;
  EXPECT_NE(head.find("cache-control: no-store, no-transform"), std::string::npos) << head;
  EXPECT_NE(head.find("x-accel-buffering: no"), std::string::npos) << head;
  EXPECT_NE(head.find("x-extra: kept"), std::string::npos) << head;
  EXPECT_TRUE(s->send("snapshot", 0, Json{{"html", "<a&b>"}}));
  EXPECT_TRUE(s->send("sample", -2, Json(1)));
  EXPECT_TRUE(s->send_encoded("pane", 7, R"({"id":"%1"})"));
  ASSERT_TRUE(c.read_until("event: pane\nid: 7\ndata: {\"id\":\"%1\"}\n\n")) << c.got;
  EXPECT_NE(c.got.find("event: sample\nid: -2\ndata: 1\n\n"), std::string::npos) << c.got;
  EXPECT_NE(c.got.find("event: snapshot\nid: 0\ndata: {\"html\":\"<a&b>\"}\n\n"), std::string::npos) << c.got;
  // The service ends the stream: the chunked body ends and the connection closes.
  std::atomic<bool> closed{false};
  s->on_close([&] { closed = true; });
  s->end();
  EXPECT_FALSE(s->send("late", 1, Json()));
  ASSERT_TRUE(c.read_until("0\r\n\r\n"));
  c.read_until("never");
  EXPECT_TRUE(c.eof);
  EXPECT_TRUE(testkit::eventually([&] { return closed.load(); }));
}

TEST_F(StreamServer, KeepAlivePings) {
  opts.keepalive = 100ms;
  RawClient c(server->port(), sseRequest("/events"));
  auto s = next_stream();
  ASSERT_TRUE(s);
  // Two pings a tenth of a second apart, read for 15 s at the most.
  for (int i = 0; i < 150; ++i) {
    c.read_until("never", 100ms);
    std::size_t pings = 0;
    for (auto at = c.got.find(": ping\n\n"); at != std::string::npos; at = c.got.find(": ping\n\n", at + 1)) ++pings;
    if (pings >= 2) break;
  }
  EXPECT_NE(c.got.find(": ping\n\n\r\n8\r\n: ping\n\n"), std::string::npos) << c.got;

  auto ws = ttyd::WsClient::dial({url("/events"), {}, {}, 5000ms});
  ASSERT_TRUE(ws) << ws.error().message();
  auto s2 = next_stream();
  ASSERT_TRUE(s2);
  EXPECT_TRUE(testkit::eventually([&] { return (*ws)->pings() >= 2; })) << (*ws)->pings();
  EXPECT_TRUE(s2->send("tick", 1, Json::object()));
  auto m = (*ws)->read(15000ms);
  ASSERT_TRUE(m) << m.error().message();
}

TEST_F(StreamServer, ClientLeavingIsNoticed) {
  RawClient c(server->port(), sseRequest("/events"));
  auto s = next_stream();
  ASSERT_TRUE(s);
  ASSERT_TRUE(c.read_until("\r\n\r\n"));
  std::atomic<bool> closed{false};
  s->on_close([&] { closed = true; });
  c.close();
  EXPECT_TRUE(testkit::eventually([&] { return closed.load(); }));
  EXPECT_TRUE(s->gone());
  EXPECT_FALSE(s->send("after", 1, Json()));
  // A callback given once the stream is over runs at once.
  bool now = false;
  s->on_close([&] { now = true; });
  EXPECT_TRUE(now);
}

TEST_F(StreamServer, WebSocketFrames) {
  auto ws = ttyd::WsClient::dial({url("/api/chat/stream"), {}, {}, 5000ms});
  ASSERT_TRUE(ws) << ws.error().message();
  EXPECT_EQ((*ws)->subprotocol(), "");
  auto s = next_stream();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->send("snapshot", 3, Json{{"x", "<&>"}}));
  auto m = (*ws)->read(15000ms);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_FALSE(m->binary);
  EXPECT_EQ(m->data, R"({"data":{"x":"<&>"},"event":"snapshot","id":3})");
  // Data encoded once for many clients reads the same.
  EXPECT_TRUE(s->send_encoded("snapshot", 4, R"({"x":"<&>"})"));
  m = (*ws)->read(2000ms);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->data, R"({"data":{"x":"<&>"},"event":"snapshot","id":4})");
  // The service returns on its own: a normal close with no reason.
  s->end();
  auto c = (*ws)->wait_closed(3000ms);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->code, 1000);
  EXPECT_EQ(c->reason, "");
}

TEST_F(StreamServer, WebSocketDataMessageCloses) {
  auto ws = ttyd::WsClient::dial({url("/x"), {}, {}, 5000ms});
  ASSERT_TRUE(ws) << ws.error().message();
  auto s = next_stream();
  ASSERT_TRUE(s);
  std::atomic<bool> closed{false};
  s->on_close([&] { closed = true; });
  ASSERT_TRUE((*ws)->send("hello", false));
  auto c = (*ws)->wait_closed(3000ms);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->code, 1008);
  EXPECT_EQ(c->reason, "unexpected data message");
  EXPECT_TRUE(testkit::eventually([&] { return closed.load(); }));
  EXPECT_FALSE(s->send("after", 1, Json()));
}

// A client that stops reading is dropped once its backlog passes the bound;
// the service learns it from send and from on_close, and memory stays put.
TEST_F(StreamServer, SlowSubscriberIsDropped) {
  opts.max_queued = 256 * 1024;
  opts.write_timeout = 60s;  // the bound on the queue must act first
  RawClient c(server->port(), sseRequest("/events"));
  c.shrink_buffer();
  auto s = next_stream();
  ASSERT_TRUE(s);
  ASSERT_TRUE(c.read_until("\r\n\r\n"));
  std::atomic<bool> closed{false};
  s->on_close([&] { closed = true; });
  Json big = std::string(64 * 1024, 'x');
  int sent = 0;
  auto start = std::chrono::steady_clock::now();
  while (sent < 2000 && s->send("big", sent, big)) {
    ++sent;
    // Give the loop a moment to write what it can, as a live producer would.
    if (sent % 8 == 0) std::this_thread::sleep_for(1ms);
  }
  EXPECT_LT(sent, 2000) << "a client that reads nothing was never dropped";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_FALSE(s->send("again", 0, Json()));
  EXPECT_TRUE(testkit::eventually([&] { return closed.load(); }));
}

// The command-line client against a real stream.
TEST_F(StreamServer, WsTool) {
  RunOptions o;
  o.argv = {KELM_WS_BIN, url("/hello"), "-x"};
  o.timeout = 20s;
  auto r = kelm::run(o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exit_code, 0) << r->err;
  EXPECT_EQ(r->out, "text {\"data\":{\"x\":1},\"event\":\"hi\",\"id\":1}\n");
  EXPECT_EQ(r->err, "closed 1000 \n");

  o.argv = {KELM_WS_BIN, "-t", "a\\tb", "-e", "-w", "5", url("/x")};
  r = kelm::run(o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exit_code, 0) << r->err;
  EXPECT_EQ(r->err, "closed 1008 unexpected data message\n");

  o.argv = {KELM_WS_BIN, "-u", "never", "-w", "0.3", url("/x")};
  r = kelm::run(o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exit_code, 3) << r->err;

  o.argv = {KELM_WS_BIN, "-H", "nocolon", url("/x")};
  r = kelm::run(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 2);
}

}  // namespace
}  // namespace kelm::stream
