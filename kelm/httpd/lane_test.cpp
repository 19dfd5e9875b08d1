// Slow work beside short answers: bodies that stall and work on a lane hold
// none of the server's workers, so one worker still answers everyone else.
#include "kelm/httpd/lane.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kelm/base/http_client.hpp"
#include "kelm/httpd/routes.hpp"
#include "kelm/httpd/server.hpp"
#include "kelm/testkit/agent_process.hpp"
#include "kelm/testkit/raw.hpp"
#include "kelm/testkit/testkit.hpp"

namespace {

using namespace kelm;
using namespace kelm::httpd;
using namespace std::chrono_literals;

struct LaneTestRunning {
  Server server;
  explicit LaneTestRunning(Handler h, ServerOptions o) : server(std::move(h), std::move(o)) {
    EXPECT_TRUE(server.listen("127.0.0.1", 0));
    server.start();
  }
  ~LaneTestRunning() { server.shutdown(1s); }
  std::string url(const std::string& p) const { return "http://127.0.0.1:" + std::to_string(server.port()) + p; }
};

// A short answer, asked with a limit far below how long the slow work is held.
long quick(const LaneTestRunning& s) {
  auto r = http::send({"GET", s.url("/quick"), {}, "", 10s});
  return r ? r->status : 0;
}

struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  void wait() {
    std::unique_lock lk(mu);
    ++waiting;
    cv.wait(lk, [&] { return open; });
  }
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  int held() {
    std::lock_guard lk(mu);
    return waiting;
  }
};

// A job can hold the last owner of its lane (a service whose requests are
// all that keeps it): the lane then ends on its own thread, which must not
// wait for itself.
TEST(Lane, ALaneWhoseLastOwnerIsAJobEndsOnItsOwnThread) {
  {  // released by what the job captured
    auto lane = std::make_shared<Lane>("captured", 1);
    std::weak_ptr<Lane> weak = lane;
    std::promise<void> go;
    std::shared_future<void> started = go.get_future().share();
    lane->post([keep = lane, started] { started.wait(); });
    lane.reset();
    go.set_value();
    EXPECT_TRUE(testkit::eventually([&] { return weak.expired(); }));
  }
  {  // released inside the job, with another thread of the lane busy
    auto holder = std::make_shared<std::shared_ptr<Lane>>(std::make_shared<Lane>("inside", 2));
    std::weak_ptr<Lane> weak = *holder;
    std::atomic<bool> running{false}, other{false};
    (*holder)->post([&running, &other] {
      running = true;
      std::this_thread::sleep_for(100ms);
      other = true;
    });
    ASSERT_TRUE(testkit::eventually([&] { return running.load(); }));
    (*holder)->post([holder] { holder->reset(); });
    EXPECT_TRUE(testkit::eventually([&] { return weak.expired(); }));
    EXPECT_TRUE(testkit::eventually([&] { return other.load(); })) << "a job that runs is not cut short";
  }
}

TEST(Lane, WorkQueuedOnALaneHoldsNoWorker) {
  Gate gate;
  Lane lane("slow", 2);
  ServerOptions o;
  o.workers = 1;
  LaneTestRunning s(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/quick") return text(w, 200, "ok");
        lane.serve(w, r, 60s, [&](ResponseWriter& lw, Request& lr) {
          gate.wait();
          text(lw, 200, "slow " + lr.query.get("n"));
        });
      },
      o);
  std::vector<std::thread> slow;
  std::vector<std::string> got(5);
  for (int i = 0; i < 5; ++i)
    slow.emplace_back([&, i] {
      auto r = http::send({"GET", s.url("/slow?n=" + std::to_string(i)), {}, "", 60s});
      if (r) got[i] = r->body;
    });
  ASSERT_TRUE(testkit::within([&] { return gate.held() == 2; }, 30s));
  // Two run, three queue, and the one worker still answers.
  EXPECT_EQ(quick(s), 200);
  EXPECT_EQ(gate.held(), 2);
  gate.release();
  for (auto& t : slow) t.join();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(got[i], "slow " + std::to_string(i));
}

TEST(Lane, AnswerThatComesTooLateIsTheTimeoutOne) {
  Gate gate;
  Lane lane("slow", 1);
  ServerOptions o;
  o.workers = 1;
  LaneTestRunning s(
      [&](ResponseWriter& w, Request& r) {
        lane.serve(
            w, r, 300ms, [&](ResponseWriter& lw, Request&) {
              gate.wait();
              text(lw, 200, "late");
            },
            [](ResponseWriter& lw) { text(lw, 504, "gave up"); });
      },
      o);
  auto r = http::send({"GET", s.url("/slow"), {}, "", 30s});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 504);
  EXPECT_EQ(r->body, "gave up");
  gate.release();
}

// Counts what arrives and how each body ended.
struct Counting final : BodySink {
  std::atomic<int>* ended;
  std::atomic<std::size_t>* bytes;
  bool pipes = false;
  bool splices() const override { return pipes; }
  bool data(std::string_view b) override {
    *bytes += b.size();
    return true;
  }
  void end(ResponseWriter& w, const std::optional<Error>& broken) override {
    ++*ended;
    text(w, broken ? 400 : 200, broken ? broken->message() : "whole");
  }
};

TEST(Lane, BodiesThatStallHoldNoWorker) {
  for (bool pipes : {false, true}) {
    SCOPED_TRACE(pipes ? "through pipes" : "through buffers");
    std::atomic<int> ended{0};
    std::atomic<std::size_t> bytes{0};
    Lane lane("bodies", 1);
    ServerOptions o;
    o.workers = 1;
    o.stream_body = [](const Request& r) { return r.path == "/up"; };
    o.body_limit = [](const Request&) -> std::size_t { return 1 << 20; };
    LaneTestRunning s(
        [&](ResponseWriter& w, Request& r) {
          if (r.path == "/quick") return text(w, 200, "ok");
          auto sink = std::make_shared<Counting>();
          sink->ended = &ended;
          sink->bytes = &bytes;
          sink->pipes = pipes;
          if (!take_body(w, sink, &lane)) text(w, 500, "not streamed");
        },
        o);
    // Four bodies that send a little and then nothing, as over a bad link.
    std::string head = "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'a');
    std::vector<std::unique_ptr<testkit::RawClient>> stalled;
    for (int i = 0; i < 4; ++i) stalled.push_back(std::make_unique<testkit::RawClient>(s.server.port(), head));
    ASSERT_TRUE(testkit::within([&] { return bytes.load() == 4000; }, 30s)) << bytes.load();
    EXPECT_EQ(quick(s), 200);
    EXPECT_EQ(ended.load(), 0);
    // A body that breaks off is ended with its error, and answered.
    for (auto& c : stalled) c->close();
    ASSERT_TRUE(testkit::within([&] { return ended.load() == 4; }, 30s));
    // One that comes whole, slowly, is whole.
    auto whole = http::send({"POST", s.url("/up"), {}, std::string(300000, 'b'), 30s});
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->body, "whole");
  }
}

}  // namespace
