#include "kelm/base/clock.hpp"

#include <thread>

namespace kelm {

void Clock::pause(std::chrono::milliseconds d, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  waitUntil(cv, lk, std::move(stop), steady() + d, [] { return false; });
}

std::chrono::system_clock::time_point RealClock::now() const { return std::chrono::system_clock::now(); }
std::chrono::steady_clock::time_point RealClock::steady() const { return std::chrono::steady_clock::now(); }
void RealClock::sleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

bool RealClock::waitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk, std::stop_token stop,
                          std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done) {
  return cv.wait_until(lk, stop, deadline, done);
}

std::shared_ptr<Clock> realClock() {
  static const std::shared_ptr<Clock> c = std::make_shared<RealClock>();
  return c;
}

ManualClock::ManualClock() : ManualClock(std::chrono::system_clock::now()) {}
ManualClock::ManualClock(std::chrono::system_clock::time_point start)
    : ManualClock(start, std::chrono::steady_clock::now()) {}
ManualClock::ManualClock(std::chrono::system_clock::time_point wall, std::chrono::steady_clock::time_point steady)
    : wall_(wall), mono_(steady) {}

std::chrono::system_clock::time_point ManualClock::now() const {
  std::lock_guard lk(mu_);
  return wall_;
}

std::chrono::steady_clock::time_point ManualClock::steady() const {
  std::lock_guard lk(mu_);
  return mono_;
}

int64_t ManualClock::ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
}

bool ManualClock::waitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk, std::stop_token stop,
                            std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done) {
  // The waiter looks at the clock every few real milliseconds: an advance
  // need not know who waits on it.
  while (!done()) {
    if (stop.stop_requested() || steady() >= deadline) return done();
    cv.wait_for(lk, stop, std::chrono::milliseconds(5), done);
  }
  return true;
}

bool ManualClock::follow(Timers* t) {
  std::lock_guard lk(mu_);
  timers_.insert(t);
  return true;
}

void ManualClock::unfollow(Timers* t) {
  std::lock_guard one(advancing_);  // never while an advance may run its timers
  std::lock_guard lk(mu_);
  timers_.erase(t);
}

void ManualClock::moveTo(std::chrono::steady_clock::time_point t) {
  std::lock_guard lk(mu_);
  if (t <= mono_) return;
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(t - mono_);
  mono_ = t;
}

void ManualClock::advance(std::chrono::milliseconds d) {
  std::lock_guard one(advancing_);
  const auto target = steady() + d;
  while (true) {
    std::set<Timers*> all;
    {
      std::lock_guard lk(mu_);
      all = timers_;
    }
    // Asked without the clock's lock: a scheduler reads the clock under its own.
    Timers* who = nullptr;
    std::optional<std::chrono::steady_clock::time_point> first;
    for (auto* t : all)
      if (auto due = t->nextDue(); due && *due <= target && (!first || *due < *first)) first = due, who = t;
    if (!who) break;
    moveTo(*first);
    // A timer may set another that falls due before the target: the loop finds it.
    who->runDue(*first);
  }
  moveTo(target);
}

}  // namespace kelm
