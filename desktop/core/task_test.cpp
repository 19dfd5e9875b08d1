// The core's task type on the real runtime: values and errors through
// nested tasks, dropping (within's limit, a cancelled spawn, a task never
// started) and cancellation reaching an Asio operation in flight, as the
// HTTP client and a bare timer see it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "desktop/core/channel.hpp"
#include "desktop/core/http.hpp"
#include "desktop/core/net.hpp"
#include "desktop/core/net/asio.hpp"

namespace varlith::core {
namespace {

using namespace std::chrono_literals;

bool on_kelm_net() {
  char name[32] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return std::string(name) == "kelm-net";
}

Task<int> leaf(int v, bool throws) {
  if (throws) throw std::runtime_error("leaf failed");
  co_await sleep_ms(1ms);
  co_return v;
}

Task<Result<int>> middle(int v, bool throws) {
  const int got = co_await leaf(v, throws);
  if (got < 0) co_return fail("negative: " + std::to_string(got));
  co_return got * 2;
}

TEST(Task, ValuesAndErrorsComeThroughNestedTasksOnTheRuntime) {
  struct Case {
    int v;
    bool throws;
    std::string want;
  };
  for (const Case& c : {Case{21, false, "42"}, Case{-1, false, "error: negative: -1"}, Case{5, true, "threw: leaf failed"}}) {
    auto got = run_blocking([](int v, bool throws) -> Task<std::string> {
      std::string out;
      try {
        auto r = co_await middle(v, throws);
        out = r ? std::to_string(*r) : "error: " + r.error().text;
      } catch (const std::exception& e) {
        out = std::string("threw: ") + e.what();
      }
      // Resumed from the runtime's timer, the task is still on kelm-net.
      if (!on_kelm_net()) out += " (off the runtime)";
      co_return out;
    }(c.v, c.throws));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
  // A job that throws out of its outermost task is "gone", as a dropped one.
  EXPECT_FALSE(run_blocking(leaf(1, true)));
}

TEST(Task, TasksThatEndAtOnceDoNotDeepenTheStack) {
  // Each awaited task ends without waiting; were the awaiting task resumed
  // from inside each end, 200,000 of them would overflow the thread's stack.
  auto sum = run_blocking([]() -> Task<long> {
    long s = 0;
    for (int i = 0; i < 200000; ++i) s += co_await []() -> Task<int> { co_return 1; }();
    co_return s;
  }());
  ASSERT_TRUE(sum);
  EXPECT_EQ(*sum, 200000);
}

TEST(Task, WithinDropsTheWorkSoItsLaterTimerNeverReachesFreedState) {
  struct Owner {
    int touched = 0;
  };
  struct Mark {
    std::atomic<bool>* gone;
    ~Mark() { gone->store(true); }
  };
  auto owner = std::make_unique<Owner>();
  std::atomic<bool> work_gone{false};
  auto r = run_blocking([](Owner* o, std::atomic<bool>* gone) -> Task<std::optional<int>> {
    co_return co_await within(20ms, [](Owner* o, std::atomic<bool>* gone) -> Task<int> {
      Mark m{gone};
      co_await sleep_ms(300ms);
      ++o->touched;
      co_return 1;
    }(o, gone));
  }(owner.get(), &work_gone));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r) << "the limit came first";
  EXPECT_TRUE(work_gone.load()) << "the work was destroyed where it waited before within answered";
  EXPECT_EQ(owner->touched, 0) << "nothing of the work ran after the limit";
  owner.reset();
  // Past the instant the work's timer was set for: had it stayed armed, its
  // resumption would write into the freed owner (ASan reports that).
  ASSERT_TRUE(run_blocking([]() -> Task<bool> {
    co_await sleep_ms(400ms);
    co_return true;
  }()));

  // Work that ends first gives its value, and its alarm never fires later.
  auto quick = run_blocking(within(10s, leaf(7, false)));
  ASSERT_TRUE(quick && *quick);
  EXPECT_EQ(**quick, 7);
}

TEST(Task, DroppedTasksLeaveNothingBehind) {
  auto probe = std::make_shared<int>(3);
  {
    auto never = [](std::shared_ptr<int> p) -> Task<int> { co_return *p; }(probe);
    EXPECT_EQ(probe.use_count(), 2) << "the unstarted task holds its argument";
  }
  EXPECT_EQ(probe.use_count(), 1) << "dropped unstarted, its frame and argument are gone";

  // A spawned task cancelled where it waits in a nested wait on a channel:
  // every frame goes, and its report says none.
  auto [tx, rx] = make_channel<int>();
  std::promise<bool> report;
  auto spawned = spawn_task(
      make_strand(),
      [](std::shared_ptr<int> p, Receiver<int> rx) -> Task<int> {
        auto v = co_await rx.recv();
        co_return *p + v.value_or(0);
      }(probe, std::move(rx)),
      [&report](std::optional<int> v) { report.set_value(v.has_value()); });
  auto reported = report.get_future();
  EXPECT_EQ(reported.wait_for(50ms), std::future_status::timeout) << "it waits for a value";
  spawned.cancel();
  ASSERT_EQ(reported.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(reported.get());
  EXPECT_EQ(probe.use_count(), 1);
  EXPECT_FALSE(tx.send(1)) << "the receiver went with the dropped frame";
}

TEST(Task, CancellingReachesAnAsioWaitInFlight) {
  // A bare Asio timer an hour away, awaited through the bridge: dropping
  // the task at within's limit cancels the wait, and the Asio coroutine sees
  // it and ends long before the hour.
  auto ended = std::make_shared<std::promise<std::string>>();
  auto r = run_blocking([](std::shared_ptr<std::promise<std::string>> ended) -> Task<std::optional<int>> {
    auto wait_an_hour = [](std::shared_ptr<std::promise<std::string>> ended) -> asio::awaitable<int> {
      struct Tell {
        std::shared_ptr<std::promise<std::string>> p;
        std::string how = "unwound";
        ~Tell() { p->set_value(how); }
      } tell{ended};
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
      boost::system::error_code ec;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      tell.how = ec == asio::error::operation_aborted ? "aborted" : "fired";
      co_return 1;
    };
    co_return co_await within(30ms, [](asio::awaitable<int> a) -> Task<int> { co_return co_await from_asio(std::move(a)); }(
                                        wait_an_hour(ended)));
  }(ended));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  auto how = ended->get_future();
  ASSERT_EQ(how.wait_for(10s), std::future_status::ready) << "the Asio wait was never told";
  EXPECT_EQ(how.get(), "aborted");
}

TEST(Task, AnAbandonedHttpExchangeClosesItsConnection) {
  // A peer that takes the request and never answers: within's limit drops
  // the exchange, and the cancelled read lets the client close the socket
  // instead of holding it until its own 30 s limit.
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::promise<std::string> seen;
  std::thread peer([lfd, &seen] {
    int c = ::accept(lfd, nullptr, nullptr);
    if (c < 0) return seen.set_value("no connection");
    std::string got;
    char buf[4096];
    for (;;) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) {
        got = "still open";
        break;
      }
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) {
        got = got.find("GET /slow") != std::string::npos ? "closed after the request" : "closed early";
        break;
      }
      got.append(buf, std::size_t(n));
    }
    ::close(c);
    seen.set_value(got);
  });
  HttpRequest rq;
  rq.url = *parse_url("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/slow");
  rq.timeout = 30s;
  auto r = run_blocking(within(200ms, http_send(std::move(rq))));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r) << "the peer never answered";
  auto how = seen.get_future();
  EXPECT_EQ(how.get(), "closed after the request");
  peer.join();
  ::close(lfd);
}

}  // namespace
}  // namespace varlith::core
