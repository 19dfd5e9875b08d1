// The core's task type on the real runtime: values and errors through
// nested tasks, dropping (within's limit, a cancelled spawn, a task never
// started) and cancellation reaching an Asio operation in flight, as the
// HTTP client and a bare timer see it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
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

// A peer on loopback that takes one request and never answers, and tells
// what became of the connection. Every wait is bounded, generously: a client
// that never comes or never lets go fails the test instead of hanging it.
class SilentPeer {
 public:
  SilentPeer() {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ok_ = lfd_ >= 0 && ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(lfd_, 4) == 0 &&
          ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~SilentPeer() {
    thread_.join();
    if (conn_ >= 0) ::close(conn_);
    if (lfd_ >= 0) ::close(lfd_);
  }
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

  bool ok() const { return ok_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/slow"; }
  // The client's port once its whole request was read; 0 when none came.
  std::uint16_t request_seen() { return wait(seen_); }
  // Bytes to the client, once its request was seen.
  void send_bytes(const std::string& b) const {
    EXPECT_EQ(::send(conn_, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size()));
  }
  // "closed after the request", "closed early", "still open" or "no connection".
  std::string outcome() { return wait(outcome_); }

 private:
  static constexpr std::chrono::milliseconds kBound{60000};

  template <class T>
  static T wait(std::future<T>& f) {
    if (f.wait_for(kBound + 10s) != std::future_status::ready) return T{};
    return f.get();
  }
  void serve() {
    pollfd l{lfd_, POLLIN, 0};
    if (!ok_ || ::poll(&l, 1, int(kBound.count())) <= 0 || (conn_ = ::accept(lfd_, nullptr, nullptr)) < 0) {
      seen_p_.set_value(0);
      outcome_p_.set_value("no connection");
      return;
    }
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ::getpeername(conn_, reinterpret_cast<sockaddr*>(&from), &len);
    std::string got, how = "still open";
    bool told = false;
    for (const auto until = std::chrono::steady_clock::now() + kBound; std::chrono::steady_clock::now() < until;) {
      pollfd p{conn_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(conn_, buf, sizeof buf, 0);
      if (n <= 0) {
        how = told ? "closed after the request" : "closed early";
        break;
      }
      got.append(buf, std::size_t(n));
      if (!told && got.starts_with("GET /slow ") && got.find("\r\n\r\n") != std::string::npos) {
        told = true;
        seen_p_.set_value(ntohs(from.sin_port));
      }
    }
    if (!told) seen_p_.set_value(0);
    outcome_p_.set_value(how);
  }

  int lfd_ = -1, conn_ = -1;
  bool ok_ = false;
  std::uint16_t port_ = 0;
  std::promise<std::uint16_t> seen_p_;
  std::future<std::uint16_t> seen_ = seen_p_.get_future();
  std::promise<std::string> outcome_p_;
  std::future<std::string> outcome_ = outcome_p_.get_future();
  std::thread thread_;
};

// The exchange spawned on a strand of the test's own, with a limit far past
// the test's bounds: only dropping it closes its connection in time.
struct SpawnedExchange {
  Strand strand = make_strand();
  std::promise<bool> report;
  Spawned job;
  explicit SpawnedExchange(const std::string& url) {
    HttpRequest rq;
    rq.url = *parse_url(url);
    rq.timeout = std::chrono::minutes(10);
    job = spawn_task(strand, http_send(std::move(rq)),
                     [this](std::optional<Result<HttpResponse>> r) { report.set_value(r.has_value()); });
  }
  // The dropped job's report came and holds no answer.
  bool dropped_without_answer() {
    auto f = report.get_future();
    return f.wait_for(60s) == std::future_status::ready && !f.get();
  }
};

// The bytes that wait to be read on this process's socket of the port.
int unread_on_port(std::uint16_t port) {
  for (int fd = 0; fd < 1024; ++fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int n = 0;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && len == sizeof a && a.sin_family == AF_INET &&
        ntohs(a.sin_port) == port && ::ioctl(fd, FIONREAD, &n) == 0)
      return n;
  }
  return -1;
}

TEST(Task, AnAbandonedHttpExchangeClosesItsConnection) {
  // Dropped where it waits for the answer the peer holds back: the client
  // closes the socket instead of holding it until its own limit.
  SilentPeer peer;
  ASSERT_TRUE(peer.ok());
  SpawnedExchange x(peer.url());
  ASSERT_NE(peer.request_seen(), 0) << peer.outcome();
  x.job.cancel();
  EXPECT_TRUE(x.dropped_without_answer());
  EXPECT_EQ(peer.outcome(), "closed after the request");
}

TEST(Task, AnHttpExchangeDroppedBetweenTwoReadsClosesItsConnection) {
  // The first byte of the answer is read, and before the header read takes
  // its next step the task is dropped: nothing is waiting on the socket to be
  // told then, so the connection has to be closed by the drop itself.
  SilentPeer peer;
  ASSERT_TRUE(peer.ok());
  SpawnedExchange x(peer.url());
  const std::uint16_t client_port = peer.request_seen();
  ASSERT_NE(client_port, 0) << peer.outcome();
  // The strand held, the drop queued on it, then the byte read by the
  // runtime's other thread, its step queued behind the drop. The hold comes
  // after twenty turns of the strand, each at the end of its queue: the
  // steps from the request written to the header read under way (each a
  // turn queued by the one before) are all taken by then.
  std::promise<void> held, release;
  auto release_f = release.get_future().share();
  std::function<void(int)> turn = [&](int left) {
    if (left > 0) return x.strand.post([&turn, left] { turn(left - 1); });
    held.set_value();
    release_f.wait_for(120s);
  };
  turn(20);
  ASSERT_EQ(held.get_future().wait_for(60s), std::future_status::ready);
  x.job.cancel();
  peer.send_bytes("H");
  auto until = std::chrono::steady_clock::now() + 60s;
  while (unread_on_port(client_port) != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(unread_on_port(client_port), 0) << "the runtime never read the byte";
  release.set_value();
  EXPECT_TRUE(x.dropped_without_answer());
  EXPECT_EQ(peer.outcome(), "closed after the request");
}

}  // namespace
// A start holds the runtime's jobs until its first frame: nothing posted
// meanwhile runs, all of it does once released, and a hold asked once the
// runtime runs takes no effect. Each case runs in a fresh process, before
// anything there used the runtime.
TEST(NetHoldDeathTest, JobsWaitForTheReleaseOrTheLimit) {
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto held_job = [](bool release) {
    if (!hold_net_runtime()) std::_Exit(2);
    auto started = SteadyClock::now();
    auto job = spawn_job(leaf(21, false));
    std::this_thread::sleep_for(200ms);
    if (job.ready()) std::_Exit(3);
    if (release) release_net_runtime();
    auto v = job.wait();
    if (!v || *v != 21) std::_Exit(4);
    // Unreleased, nothing runs before the limit (an upper bound would be a
    // timing the machine's load decides).
    if (!release && SteadyClock::now() - started < kNetHoldLimit) std::_Exit(5);
    if (hold_net_runtime()) std::_Exit(6);
    // Through exit, so that what the process made at its start (a test
    // authority's folder) goes with it.
    std::exit(0);
  };
  EXPECT_EXIT(held_job(true), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(held_job(false), ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace varlith::core
