/*
 * Exercises the server end to end: each test starts one in this process on a loopback port and
 * talks to it over real sockets. Running binds, starts and builds the base URL, and call sends one
 * blocking request, so tests that need overlap put call on threads of their own. Handlers run on
 * the server's threads, so the flags and counters they share with the test body are atomic. Locals
 * that handlers capture by reference are declared before the server, which makes them outlive it.
 */
#include "kelm/httpd/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "kelm/base/http_client.hpp"
#include "kelm/httpd/routes.hpp"
#include "kelm/testkit/load.hpp"
#include "kelm/testkit/testkit.hpp"

namespace {

using namespace kelm::httpd;
using namespace std::chrono_literals;

// The order in the constructor matters: port 0 lets the system pick a free port, so port() and the
// base URL have a usable value only after listen. A failed bind is recorded by EXPECT_TRUE and
// construction goes on, since gtest's ASSERT macros cannot be used in a constructor.
struct Running {
  Server server;
  std::string base;
  explicit Running(Handler h, ServerOptions o = {}) : server(std::move(h), std::move(o)) {
    auto r = server.listen("127.0.0.1", 0);
    EXPECT_TRUE(r) << r.error().message();
    server.start();
    base = "http://127.0.0.1:" + std::to_string(server.port());
  }
};

// Blocks until the answer is in. An HTTP error such as 404 or 500 is still a successful Result
// carrying that status; the Result fails when no answer could be had, as after shutdown.
kelm::Result<kelm::http::Response> call(const std::string& method, const std::string& url, std::string body = "") {
  kelm::http::Request r;
  r.method = method;
  r.url = url;
  r.body = std::move(body);
  return kelm::http::send(r);
}

TEST(Server, AnswersWhatTheHandlerWrites) {
  Running s([](ResponseWriter& w, Request& r) {
    // Thrown before anything is written, so the client must still get a whole answer, a 500,
    // rather than a dropped connection.
    if (r.path == "/boom") throw std::runtime_error("boom");
    w.header().set("x-path", r.path);
    w.header().set("content-type", "text/plain");
    w.write_header(r.path == "/missing" ? 404 : 200);
    w.write(r.method + " " + r.path + " q=" + r.query.get("q") + " body=" + r.body + " owner=" +
            (r.owner ? "yes" : "no") + " remote=" + (r.remote_addr.starts_with("127.0.0.1:") ? "lo" : r.remote_addr));
  });
  // The handler sees the path decoded and without its query: "/a%20b?q=1" arrives as path "/a b"
  // with q "1".
  auto a = call("GET", s.base + "/a%20b?q=1");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "GET /a b q=1 body= owner=no remote=lo");
  auto b = call("POST", s.base + "/p", "hello");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->body, "POST /p q= body=hello owner=no remote=lo");
  EXPECT_EQ(call("GET", s.base + "/missing")->status, 404);
  auto boom = call("GET", s.base + "/boom");
  ASSERT_TRUE(boom);
  EXPECT_EQ(boom->status, 500);
  // The handler writes a body for HEAD as for any method, yet none may reach the client.
  EXPECT_EQ(call("HEAD", s.base + "/h")->body, "");
}

TEST(Server, BodyLimitsArePerPath) {
  ServerOptions o;
  // 100 bytes exceed the 8 allowed for /small and get 413; 100000 bytes fit the 1048576 allowed
  // elsewhere.
  o.body_limit = [](const Request& r) -> std::size_t { return r.path == "/small" ? 8 : 1 << 20; };
  Running s([](ResponseWriter& w, Request& r) { w.write(std::to_string(r.body.size())); }, o);
  auto small = call("POST", s.base + "/small", std::string(100, 'x'));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 413);
  auto big = call("POST", s.base + "/big", std::string(100000, 'x'));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->body, "100000");
}

// Sixteen requests on four workers at 50 ms each need at least four rounds, about 200 ms; those
// beyond the first four must queue, not fail.
TEST(Server, ManySlowRequestsAtOnce) {
  ServerOptions o;
  o.workers = 4;
  std::atomic<int> seen{0};
  Running s(
      [&](ResponseWriter& w, Request&) {
        std::this_thread::sleep_for(50ms);
        ++seen;
        w.write("ok");
      },
      o);
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 16; ++i)
    ts.emplace_back([&] {
      auto r = call("GET", s.base + "/");
      if (r && r->body == "ok") ++ok;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 16);
}

TEST(Server, ShutdownWaitsForRequestsInFlight) {
  std::atomic<bool> started{false};
  auto s = std::make_unique<Running>([&](ResponseWriter& w, Request&) {
    started = true;
    std::this_thread::sleep_for(300ms);
    w.write("finished");
  });
  std::string base = s->base;
  kelm::Result<kelm::http::Response> got = kelm::fail("not yet");
  // got is written on this thread and read only after join, so it needs no lock. Shutdown is
  // called once started is set, so it is sure to find a request in flight, and the 300 ms handler
  // fits well inside the 2 s deadline.
  std::thread t([&] { got = call("GET", base + "/"); });
  while (!started) std::this_thread::sleep_for(5ms);
  s->server.shutdown(2s);
  t.join();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->body, "finished");
  EXPECT_FALSE(call("GET", base + "/"));  // no longer accepting
}

TEST(Server, ListenOnATakenPortFails) {
  Running a([](ResponseWriter& w, Request&) { w.write("a"); });
  Server b([](ResponseWriter&, Request&) {});
  auto start = std::chrono::steady_clock::now();
  auto r = b.listen("127.0.0.1", a.server.port(), 200ms);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("address already in use"), std::string::npos) << r.error().message();
  // The port stays taken throughout, so listen must keep retrying for the full 200 ms before it
  // reports the failure.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
}

TEST(Server, InlineAnswersAndAnswersGivenLater) {
  ServerOptions o;
  o.workers = 1;
  std::atomic<bool> poolBusy{false};
  std::vector<std::jthread> helpers;
  // Returning true means the request is dealt with here, even if its answer comes later; false
  // passes it on to the worker pool.
  o.inline_handler = [&](ResponseWriter& w, Request& r) {
    if (r.path == "/inline") {
      w.write("inline");
      return true;
    }
    if (r.path == "/later" || r.path == "/never") {
      // The callback answers if the time runs out first. /later has 10 s and is answered after
      // about 50 ms; /never is answered by nobody, so its 504 comes after 200 ms.
      auto later = w.later(r.path == "/later" ? 10s : 200ms, [](ResponseWriter& tw) { text(tw, 504, "too late"); });
      EXPECT_TRUE(later);
      if (r.path == "/later")
        helpers.emplace_back([later] {
          std::this_thread::sleep_for(50ms);
          later->answer([](ResponseWriter& lw) { text(lw, 202, "given later"); });
          // The first answer wins: this one must have no effect, and the client sees 202.
          later->answer([](ResponseWriter& lw) { text(lw, 500, "second answer"); });
        });
      return true;
    }
    return false;
  };
  Running s(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/block") {
          poolBusy = true;
          std::this_thread::sleep_for(1500ms);
        }
        w.write("pool " + r.path);
      },
      o);
  // The only worker is held: what the loop answers does not wait for it.
  std::thread blocker([&] { (void)call("GET", s.base + "/block"); });
  // Without this wait the requests below could arrive before the worker is held. The 1.5 s hold
  // outlasts the roughly 250 ms that /later and /never take together.
  ASSERT_TRUE(kelm::testkit::eventually([&] { return poolBusy.load(); }));
  auto in = call("GET", s.base + "/inline");
  ASSERT_TRUE(in);
  EXPECT_EQ(in->body, "inline");
  auto later = call("GET", s.base + "/later");
  ASSERT_TRUE(later);
  EXPECT_EQ(std::make_pair(later->status, later->body), std::make_pair(202L, std::string("given later")));
  auto never = call("GET", s.base + "/never");
  ASSERT_TRUE(never);
  EXPECT_EQ(std::make_pair(never->status, never->body), std::make_pair(504L, std::string("too late")));
  blocker.join();
  EXPECT_EQ(call("GET", s.base + "/other")->body, "pool /other");
}

// A handler's work for a client that hung up can end: its request's gone
// token stops; for a client that waits it never does.
TEST(Server, AHandlerHearsWhenItsClientHangsUp) {
  std::mutex mu;
  // The _any variant is needed because plain condition_variable has no wait that takes a stop
  // token.
  std::condition_variable_any cv;
  std::atomic<int> heard{0}, waited{0};
  Running s([&](ResponseWriter& w, Request& r) {
    // The predicate below is always false, so the wait ends only when the token stops or the time
    // runs out: 300 ms for /patient, up to 20 s for other paths.
    std::unique_lock lk(mu);
    (void)cv.wait_for(lk, r.gone, r.path == "/patient" ? 300ms : 20s, [] { return false; });
    ++(r.gone.stop_requested() ? heard : waited);
    w.write("done");
  });
  // A raw socket, because call would wait for the answer; here the client sends a complete request
  // and closes without reading.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(s.server.port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string req = "GET /impatient HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(fd, req.data(), req.size()), ssize_t(req.size()));
  ::close(fd);
  EXPECT_TRUE(kelm::testkit::eventually([&] { return heard == 1; }));
  auto r = call("GET", s.base + "/patient");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done");
  // Still 1: the patient request ran out its 300 ms with its token never stopped, so it counted in
  // waited.
  EXPECT_EQ(heard, 1);
  EXPECT_EQ(waited, 1);
}

TEST(Server, ConnectionsPastTheCapAreClosedAtOnce) {
  ServerOptions o;
  o.max_connections = 4;
  Running s([](ResponseWriter& w, Request&) { w.write("ok"); }, o);
  // Four idle connections fill the cap of 4, so the next one must be closed.
  kelm::testkit::IdleConnections idle(s.server.port(), 4);
  ASSERT_EQ(idle.fds.size(), 4u);
  EXPECT_TRUE(kelm::testkit::eventually([&] { return kelm::testkit::closedAtOnce(s.server.port(), 2s); }));
  EXPECT_EQ(idle.closedByPeer(100ms), 0) << "the connections within the cap stay";
  idle.closeAll();
  // The server learns of the closed connections a little later, so early attempts may still be
  // turned away.
  EXPECT_TRUE(kelm::testkit::eventually([&] {
    auto r = call("GET", s.base + "/");
    return r && r->body == "ok";
  }));
}

TEST(Server, RunningOutOfDescriptorsPausesAccepting) {
  Running s([](ResponseWriter& w, Request&) { w.write("ok"); });
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  // Only the soft limit drops, so it can be raised again without privilege. It bounds descriptor
  // numbers: with a highest of 10 the limit is 34, leaving 11 to 33 for new ones.
  tight.rlim_cur = rlim_t(kelm::testkit::highestDescriptor() + 24);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  // Clients and server share this process's descriptors: the clients take
  // what is left, and the connections they wait on cannot be accepted.
  auto idle = std::make_unique<kelm::testkit::IdleConnections>(s.server.port(), 200);
  auto before = kelm::testkit::cpuTime();
  std::this_thread::sleep_for(1s);
  // CPU time, not elapsed time: a loop retrying accept without pause would burn close to the whole
  // second, far over the 400 ms allowed.
  auto used = kelm::testkit::cpuTime() - before;
  // Frees the clients' descriptors and then restores the limit, which is process-wide, so that
  // accepting can resume for the check below.
  idle.reset();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_LT(used, 400ms) << "accept failing for lack of descriptors must not spin";
  EXPECT_TRUE(kelm::testkit::eventually([&] {
    auto r = call("GET", s.base + "/");
    return r && r->body == "ok";
  }));
}

}  // namespace
