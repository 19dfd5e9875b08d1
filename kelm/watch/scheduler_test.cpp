// Stopping the timers while one of them runs and sets another: the owner's
// pointer to the scheduler stays good until the running one is done.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "kelm/watch/scheduler.hpp"

namespace {

using namespace std::chrono_literals;
using kelm::ManualClock;
using kelm::watch::Scheduler;

TEST(Scheduler, ATimerRunningAtTheStopMaySetAnother) {
  auto s = std::make_unique<Scheduler>(1);
  std::atomic<bool> inside{false}, later{false};
  std::atomic<Scheduler::TimerID> again{1};
  s->after(0ms, [&] {
    inside = true;
    std::this_thread::sleep_for(200ms);  // the stop begins meanwhile
    again = s->after(0ms, [&] { later = true; });
  });
  while (!inside) std::this_thread::sleep_for(1ms);
  s->stop();
  s.reset();
  EXPECT_EQ(again, 0u);  // refused: the scheduler was stopping
  EXPECT_FALSE(later);
}

TEST(Scheduler, CancelledAndPendingTimersNeverRun) {
  auto clock = std::make_shared<ManualClock>();
  std::atomic<int> ran{0};
  {
    Scheduler s(clock, 2);
    auto id = s.after(20ms, [&] { ran += 1; });
    s.cancel(id);
    s.after(50ms, [&] { ran += 10; });
    s.after(1h, [&] { ran += 100; });
    clock->advance(49ms);
    EXPECT_EQ(ran, 0);
    clock->advance(1ms);
    EXPECT_EQ(ran, 10);
    clock->advance(59min);
  }
  EXPECT_EQ(ran, 10);
}

TEST(Scheduler, AManualClockRunsTimersAtTheirOwnTimes) {
  auto clock = std::make_shared<ManualClock>();
  Scheduler s(clock);
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> ran;
  auto t0 = clock->steady();
  // A timer that sets another falling due before the target: both run, in order.
  s.after(100ms, [&] {
    ran.emplace_back("a", clock->steady());
    s.after(50ms, [&] { ran.emplace_back("c", clock->steady()); });
  });
  s.after(120ms, [&] { ran.emplace_back("b", clock->steady()); });
  clock->advance(1s);
  ASSERT_EQ(ran.size(), 3u);
  EXPECT_EQ(ran[0], std::pair(std::string("a"), t0 + 100ms));
  EXPECT_EQ(ran[1], std::pair(std::string("b"), t0 + 120ms));
  EXPECT_EQ(ran[2], std::pair(std::string("c"), t0 + 150ms));
  EXPECT_EQ(clock->steady(), t0 + 1s);
}

}  // namespace
