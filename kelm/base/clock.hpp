#pragma once
// The time kelm's timers, settles and paces read and wait on. The machine's
// clocks in the agent; in tests a clock moved by hand, which runs the timers
// that fall due as it moves, each at its own time, on the thread that moves
// it.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>

namespace kelm {

// What a clock moved by hand drives: a set of timers.
class Timers {
 public:
  virtual ~Timers() = default;
  // The earliest deadline waiting, if any.
  virtual std::optional<std::chrono::steady_clock::time_point> nextDue() = 0;
  // Runs, one after another, every timer due at or before t.
  virtual void runDue(std::chrono::steady_clock::time_point t) = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall time: what the records' Unix milliseconds come from.
  virtual std::chrono::system_clock::time_point now() const = 0;
  // Monotonic time: deadlines and waits.
  virtual std::chrono::steady_clock::time_point steady() const = 0;
  // Waits d (a clock moved by hand moves on by d instead).
  virtual void sleep(std::chrono::milliseconds d) = 0;
  // Waits on cv, whose mutex lk holds, until done is true, stop is asked or
  // this clock reaches the deadline; what done says at the end. On a clock
  // moved by hand the wait ends once the clock is moved past the deadline.
  virtual bool waitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk, std::stop_token stop,
                         std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done) = 0;
  bool waitFor(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk, std::stop_token stop,
               std::chrono::milliseconds d, const std::function<bool()>& done) {
    return waitUntil(cv, lk, std::move(stop), steady() + d, done);
  }
  // Waits until this clock has moved on by d or stop is asked: the machine's
  // clock sleeps, a clock moved by hand waits for whoever moves it.
  void pause(std::chrono::milliseconds d, std::stop_token stop = {});
  // True when this clock runs the timers itself (see ManualClock); the
  // machine's clock leaves them to the scheduler's own threads.
  virtual bool follow(Timers*) { return false; }
  virtual void unfollow(Timers*) {}
};

// The machine's clocks.
class RealClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override;
  std::chrono::steady_clock::time_point steady() const override;
  void sleep(std::chrono::milliseconds d) override;
  bool waitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk, std::stop_token stop,
                 std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done) override;
};
std::shared_ptr<Clock> realClock();

// A clock that only moves when told. Both its times start at the machine's
// (or at the wall time given) and move together.
class ManualClock final : public Clock {
 public:
  ManualClock();
  explicit ManualClock(std::chrono::system_clock::time_point start);
  ManualClock(std::chrono::system_clock::time_point wall, std::chrono::steady_clock::time_point steady);
  std::chrono::system_clock::time_point now() const override;
  std::chrono::steady_clock::time_point steady() const override;
  void sleep(std::chrono::milliseconds d) override { advance(d); }
  bool waitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk, std::stop_token stop,
                 std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done) override;
  bool follow(Timers* t) override;
  void unfollow(Timers* t) override;
  // Moves on by d, running every followed timer that falls due on the way
  // at its own time, in deadline order.
  void advance(std::chrono::milliseconds d);
  // Unix milliseconds of now().
  int64_t ms() const;

 private:
  void moveTo(std::chrono::steady_clock::time_point t);

  mutable std::mutex mu_;
  std::mutex advancing_;  // one advance at a time
  std::chrono::system_clock::time_point wall_;
  std::chrono::steady_clock::time_point mono_;
  std::set<Timers*> timers_;
};

}  // namespace kelm
