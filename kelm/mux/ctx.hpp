#pragma once
// The caller's bound on one multiplexer operation: a deadline and a stop
// signal. Every program an operation runs ends by the earlier of its own limit
// and this deadline; once the context is done no further program is started.

#include <algorithm>
#include <chrono>
#include <optional>
#include <stop_token>

namespace kelm::mux {

class Ctx {
 public:
  using Clock = std::chrono::steady_clock;

  // No deadline, never stopped.
  Ctx() = default;
  explicit Ctx(std::stop_token stop) : stop_(std::move(stop)) {}
  Ctx(Clock::time_point deadline, std::stop_token stop = {}) : deadline_(deadline), stop_(std::move(stop)) {}

  // A child context ending after d at the latest.
  Ctx with_timeout(std::chrono::milliseconds d) const {
    Ctx c = *this;
    auto t = Clock::now() + d;
    if (!c.deadline_ || t < *c.deadline_) c.deadline_ = t;
    return c;
  }

  bool done() const { return stop_.stop_requested() || (deadline_ && Clock::now() >= *deadline_); }

  // The time a program may run when its own limit is `limit`; zero when done.
  std::chrono::milliseconds bound(std::chrono::milliseconds limit) const {
    if (stop_.stop_requested()) return std::chrono::milliseconds(0);
    if (!deadline_) return limit;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now());
    return std::max(std::chrono::milliseconds(0), std::min(limit, left));
  }

  const std::optional<Clock::time_point>& deadline() const { return deadline_; }
  const std::stop_token& stop() const { return stop_; }

 private:
  std::optional<Clock::time_point> deadline_;
  std::stop_token stop_;
};

}  // namespace kelm::mux
