#pragma once
// The watch engine's own timers: hold checks and capture timers run here,
// never on the HTTP server's threads. One thread keeps the deadlines; a few
// runners run what is due, so a slow capture delays no other pane's timer.
// On a clock moved by hand no thread runs: the clock runs what falls due.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kelm/base/clock.hpp"

namespace kelm::watch {

class Scheduler final : Timers {
 public:
  using TimerID = uint64_t;  // 0 is no timer

  explicit Scheduler(int runners = 3) : Scheduler(realClock(), runners) {}
  explicit Scheduler(std::shared_ptr<Clock> clock, int runners = 3);
  // Stops: timers not yet due never run; running ones are waited for.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Runs f once after d on a runner thread.
  TimerID after(std::chrono::milliseconds d, std::function<void()> f);
  // A timer not yet started never runs; one already running finishes.
  void cancel(TimerID id);
  // As the destructor, while the scheduler stays reachable: a timer still
  // running may call after(), which then does nothing. Not from a timer.
  void stop();

 private:
  void keep();
  void run();
  std::optional<std::chrono::steady_clock::time_point> nextDue() override;
  void runDue(std::chrono::steady_clock::time_point t) override;

  std::shared_ptr<Clock> clock_;
  bool manual_ = false;  // the clock runs the timers
  std::mutex mu_;
  std::condition_variable cv_, work_cv_;
  bool stopping_ = false;
  TimerID next_ = 0;
  std::multimap<std::chrono::steady_clock::time_point, TimerID> due_;
  std::map<TimerID, std::function<void()>> fns_;
  std::deque<std::function<void()>> ready_;
  std::thread keeper_;
  std::vector<std::thread> runners_;
};

}  // namespace kelm::watch
