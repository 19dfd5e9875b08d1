#pragma once
// Bounded queues between the UI's tasks and its loop. Every queue of one
// loop shares a Waker, so the loop can wait for the first of them at once.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace kelm::tui {

// Counts every push; a waiter sleeps until the count moves or time runs out.
class Waker {
 public:
  uint64_t seen() {
    std::lock_guard l(mu_);
    return gen_;
  }
  void wake() {
    {
      std::lock_guard l(mu_);
      ++gen_;
    }
    cv_.notify_all();
  }
  // Returns at once when anything was pushed since `since` was seen.
  void waitUntil(uint64_t since, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock l(mu_);
    cv_.wait_until(l, deadline, [&] { return gen_ != since; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t gen_ = 0;
};

template <typename T>
class Chan {
 public:
  Chan(std::size_t cap, std::shared_ptr<Waker> waker = nullptr) : cap_(cap), waker_(std::move(waker)) {}

  // Waits while the queue is full; false once it is closed or stop is asked.
  bool push(T v, std::stop_token stop = {}) {
    {
      std::stop_callback cb(stop, [this] { poke(room_); });
      std::unique_lock l(mu_);
      room_.wait(l, [&] { return closed_ || q_.size() < cap_ || stop.stop_requested(); });
      if (closed_ || stop.stop_requested()) return false;
      q_.push_back(std::move(v));
    }
    data_.notify_one();
    if (waker_) waker_->wake();
    return true;
  }
  // Drops the value when the queue is full.
  bool tryPush(T v) {
    {
      std::lock_guard l(mu_);
      if (closed_ || q_.size() >= cap_) return false;
      q_.push_back(std::move(v));
    }
    data_.notify_one();
    if (waker_) waker_->wake();
    return true;
  }
  // Takes out what still waits unread and puts v in its place.
  void replace(T v) {
    {
      std::lock_guard l(mu_);
      if (closed_) return;
      q_.clear();
      q_.push_back(std::move(v));
    }
    data_.notify_one();
    if (waker_) waker_->wake();
  }
  std::optional<T> tryPop() {
    std::optional<T> v;
    {
      std::lock_guard l(mu_);
      if (q_.empty()) return std::nullopt;
      v = std::move(q_.front());
      q_.pop_front();
    }
    room_.notify_one();
    return v;
  }
  // Waits for a value until the deadline or a stop; none then.
  std::optional<T> popUntil(std::chrono::steady_clock::time_point deadline, std::stop_token stop = {}) {
    std::stop_callback cb(stop, [this] { poke(data_); });
    std::unique_lock l(mu_);
    data_.wait_until(l, deadline, [&] { return !q_.empty() || stop.stop_requested(); });
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    l.unlock();
    room_.notify_one();
    return v;
  }
  void close() {
    {
      std::lock_guard l(mu_);
      closed_ = true;
    }
    room_.notify_all();
    data_.notify_all();
    if (waker_) waker_->wake();
  }
  // Closed and nothing left to take.
  bool drained() {
    std::lock_guard l(mu_);
    return closed_ && q_.empty();
  }

 private:
  // Taking the lock first means a waiter between its test and its sleep
  // cannot miss the stop.
  void poke(std::condition_variable& cv) {
    { std::lock_guard l(mu_); }
    cv.notify_all();
  }

  std::mutex mu_;
  std::condition_variable room_, data_;
  std::deque<T> q_;
  std::size_t cap_;
  bool closed_ = false;
  std::shared_ptr<Waker> waker_;
};

}  // namespace kelm::tui
