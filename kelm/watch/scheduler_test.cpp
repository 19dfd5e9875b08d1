// Stopping the timers while one of them runs and sets another: the owner's
// pointer to the scheduler stays good until the running one is done.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "kelm/watch/scheduler.hpp"

namespace {

using namespace std::chrono_literals;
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
  std::atomic<int> ran{0};
  {
    Scheduler s(2);
    auto id = s.after(20ms, [&] { ran += 1; });
    s.cancel(id);
    s.after(50ms, [&] { ran += 10; });
    s.after(1h, [&] { ran += 100; });
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_EQ(ran, 10);
}

}  // namespace
