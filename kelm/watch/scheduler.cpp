/*
 * Runs functions at their deadlines: after() stores a deadline in due_ and its function in fns_
 * under one id, the keeper thread moves what falls due into ready_, and a runner calls it without
 * the lock. On a clock moved by hand no threads start, and the clock drives nextDue() and runDue()
 * instead. Cancelling removes only the function, so a deadline without one is skipped when it
 * comes up. mu_ guards these containers and the stop flag.
 */
#include "kelm/watch/scheduler.hpp"

namespace kelm::watch {

Scheduler::Scheduler(std::shared_ptr<Clock> clock, int runners) : clock_(std::move(clock)) {
  manual_ = clock_->follow(this);
  if (manual_) return;
  keeper_ = std::thread([this] { keep(); });
  for (int i = 0; i < runners; ++i) runners_.emplace_back([this] { run(); });
}

Scheduler::~Scheduler() { stop(); }

void Scheduler::stop() {
  if (manual_) clock_->unfollow(this);
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    due_.clear();
    fns_.clear();
    ready_.clear();
  }
  cv_.notify_all();
  work_cv_.notify_all();
  // Joined without mu_, because a timer still running may need it for after(), and its runner
  // needs it to leave.
  if (keeper_.joinable()) keeper_.join();
  for (auto& t : runners_)
    if (t.joinable()) t.join();
}

Scheduler::TimerID Scheduler::after(std::chrono::milliseconds d, std::function<void()> f) {
  auto at = clock_->steady() + d;  // before the lock: a clock moved by hand asks for it the other way round
  std::lock_guard lk(mu_);
  if (stopping_) return 0;
  TimerID id = ++next_;
  due_.emplace(at, id);
  fns_.emplace(id, std::move(f));
  cv_.notify_all();
  return id;
}

void Scheduler::cancel(TimerID id) {
  if (id == 0) return;
  std::lock_guard lk(mu_);
  fns_.erase(id);
}

void Scheduler::keep() {
  std::unique_lock lk(mu_);
  while (!stopping_) {
    if (due_.empty()) {
      cv_.wait(lk);
      continue;
    }
    auto first = due_.begin();
    if (auto at = first->first; at > clock_->steady()) {
      // A new timer wakes this wait, and the loop looks again at whichever deadline is now first.
      cv_.wait_until(lk, at);
      continue;
    }
    TimerID id = first->second;
    due_.erase(first);
    auto f = fns_.find(id);
    if (f == fns_.end()) continue;  // cancelled
    ready_.push_back(std::move(f->second));
    fns_.erase(f);
    work_cv_.notify_one();
  }
}

void Scheduler::run() {
  std::unique_lock lk(mu_);
  while (true) {
    work_cv_.wait(lk, [&] { return stopping_ || !ready_.empty(); });
    if (stopping_) return;
    auto f = std::move(ready_.front());
    ready_.pop_front();
    lk.unlock();
    f();
    lk.lock();
  }
}

std::optional<std::chrono::steady_clock::time_point> Scheduler::nextDue() {
  std::lock_guard lk(mu_);
  // Cancelled timers leave their deadline behind: skip them.
  for (auto it = due_.begin(); it != due_.end();) {
    if (fns_.contains(it->second)) return it->first;
    it = due_.erase(it);
  }
  return std::nullopt;
}

void Scheduler::runDue(std::chrono::steady_clock::time_point t) {
  while (true) {
    std::function<void()> f;
    {
      std::lock_guard lk(mu_);
      if (stopping_ || due_.empty() || due_.begin()->first > t) return;
      TimerID id = due_.begin()->second;
      due_.erase(due_.begin());
      auto it = fns_.find(id);
      if (it == fns_.end()) continue;
      f = std::move(it->second);
      fns_.erase(it);
    }
    // Called without the lock so f may set timers; one due by t runs in this same loop.
    f();
  }
}

}  // namespace kelm::watch
