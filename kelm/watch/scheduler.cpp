#include "kelm/watch/scheduler.hpp"

namespace kelm::watch {

Scheduler::Scheduler(int runners) {
  keeper_ = std::thread([this] { keep(); });
  for (int i = 0; i < runners; ++i) runners_.emplace_back([this] { run(); });
}

Scheduler::~Scheduler() { stop(); }

void Scheduler::stop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    due_.clear();
    fns_.clear();
    ready_.clear();
  }
  cv_.notify_all();
  work_cv_.notify_all();
  if (keeper_.joinable()) keeper_.join();
  for (auto& t : runners_)
    if (t.joinable()) t.join();
}

Scheduler::TimerID Scheduler::after(std::chrono::milliseconds d, std::function<void()> f) {
  std::lock_guard lk(mu_);
  if (stopping_) return 0;
  TimerID id = ++next_;
  due_.emplace(Clock::now() + d, id);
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
    if (auto at = first->first; at > Clock::now()) {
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

}  // namespace kelm::watch
