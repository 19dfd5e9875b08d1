#pragma once
// A channel with many senders and one receiver that waits on the runtime
// (unbounded, or with a sender that waits while too much is queued), and
// the small pieces a session task's waits are made of: a waker that any
// thread can ring, a race that polls its sources from a random
// start, and a one-shot slot that a task's own step fills.

#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "desktop/core/task.hpp"

namespace varlith::core {

// Rung from any thread; waited on by one task at a time, on the waker's own
// strand. A ring that comes while nobody waits is kept, so no wake-up is
// lost; a spare ring only makes the waiter look once more.
class Waker : public std::enable_shared_from_this<Waker> {
 public:
  explicit Waker(Strand strand) : strand_(std::move(strand)) {}
  static std::shared_ptr<Waker> make(Strand strand) { return std::make_shared<Waker>(std::move(strand)); }

  void notify();
  // Until rung or until the instant (none: no time limit).
  Task<void> wait(std::optional<SteadyClock::time_point> until);
  std::function<void()> ringer() {
    return [w = weak_from_this()] {
      if (auto s = w.lock()) s->notify();
    };
  }

 private:
  struct Sleep;
  Strand strand_;
  std::atomic<bool> pending_{false};
  std::coroutine_handle<> waiter_;  // on the strand only
};

namespace internal {
template <class T>
struct ChannelState {
  std::mutex m;
  std::deque<T> q;
  // Beside q: what each queued value costs, and their sum.
  std::deque<std::size_t> costs;
  std::size_t held = 0;
  std::size_t senders = 0;
  bool receiver = true;
  std::function<void()> notify;
  // Rung when the receiver takes a value that cost something, or goes.
  std::function<void()> room;
};
}  // namespace internal

template <class T>
class Receiver;

// A sending end. Copies count as senders; a weak copy sends like any other
// but does not keep the channel open (the listener's end, so the task learns
// when the view has gone).
template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : s_(o.s_), counted_(o.counted_) { add(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)), counted_(o.counted_) {}
  Sender& operator=(Sender o) {
    std::swap(s_, o.s_);
    std::swap(counted_, o.counted_);
    return *this;
  }
  ~Sender() { drop(); }

  // False when the receiver has gone; the value is dropped then.
  bool send(T v) const { return push(std::move(v), 0); }
  // As send, with `cost` counted against what waits for the receiver: once
  // that is `budget` or more, the sender waits (on its task's strand) until
  // the receiver has taken enough, so a slow receiver slows the sender
  // instead of queueing without end. One value always goes.
  Task<bool> send_within(T v, std::size_t cost, std::size_t budget) const {
    if (!push(std::move(v), cost)) co_return false;
    std::shared_ptr<Waker> w;
    for (;;) {
      bool wait = false;
      {
        std::lock_guard l(s_->m);
        if (!s_->receiver) co_return false;
        wait = s_->held >= budget;
        if (!wait && w) s_->room = nullptr;
        if (wait && w) s_->room = w->ringer();
      }
      if (!wait) co_return true;
      // The waker is made on the first wait and set before the next look,
      // so a take between the look and the wait still rings it.
      if (!w) {
        w = Waker::make(co_await current_strand());
        continue;
      }
      co_await w->wait(std::nullopt);
    }
  }
  bool closed() const {
    if (!s_) return true;
    std::lock_guard l(s_->m);
    return !s_->receiver;
  }
  Sender weak() const {
    Sender w;
    w.s_ = s_;
    w.counted_ = false;
    return w;
  }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  friend class Receiver<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();
  explicit Sender(std::shared_ptr<internal::ChannelState<T>> s) : s_(std::move(s)) { add(); }
  bool push(T v, std::size_t cost) const {
    if (!s_) return false;
    std::function<void()> notify;
    {
      std::lock_guard l(s_->m);
      if (!s_->receiver) return false;
      s_->q.push_back(std::move(v));
      s_->costs.push_back(cost);
      s_->held += cost;
      notify = s_->notify;
    }
    if (notify) notify();
    return true;
  }
  void add() {
    if (!s_ || !counted_) return;
    std::lock_guard l(s_->m);
    ++s_->senders;
  }
  void drop() {
    if (!s_ || !counted_) return;
    std::function<void()> notify;
    {
      std::lock_guard l(s_->m);
      if (--s_->senders == 0) notify = s_->notify;
    }
    if (notify) notify();
    s_.reset();
  }
  std::shared_ptr<internal::ChannelState<T>> s_;
  bool counted_ = true;
};

// What a receiver finds: a value, nothing yet, or the news that every
// sender has gone (and the queue is empty).
enum class Recv { Value, Empty, Closed };

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Without waiting; fills `out` on Value.
  Recv try_recv(std::optional<T>& out) {
    if (!s_) return Recv::Closed;
    std::function<void()> room;
    {
      std::lock_guard l(s_->m);
      if (s_->q.empty()) return s_->senders == 0 ? Recv::Closed : Recv::Empty;
      out.emplace(std::move(s_->q.front()));
      s_->q.pop_front();
      const std::size_t cost = s_->costs.front();
      s_->costs.pop_front();
      s_->held -= cost;
      if (cost) room = s_->room;
    }
    if (room) room();
    return Recv::Value;
  }
  bool ready() const {
    if (!s_) return true;
    std::lock_guard l(s_->m);
    return !s_->q.empty() || s_->senders == 0;
  }
  // Rung after each send and when the last sender goes (from the sender's thread).
  void set_notify(std::function<void()> f) {
    if (!s_) return;
    std::lock_guard l(s_->m);
    s_->notify = std::move(f);
  }
  // The next value, waiting on the calling task's strand; none once every
  // sender has gone.
  Task<std::optional<T>> recv() {
    auto w = Waker::make(co_await current_strand());
    set_notify(w->ringer());
    for (;;) {
      std::optional<T> v;
      const Recv r = try_recv(v);
      if (r == Recv::Value) co_return v;
      if (r == Recv::Closed) co_return std::nullopt;
      co_await w->wait(std::nullopt);
    }
  }
  // Later sends fail; what is queued is dropped.
  void close() {
    if (!s_) return;
    std::deque<T> dropped;
    std::function<void()> room;
    {
      std::lock_guard l(s_->m);
      s_->receiver = false;
      s_->notify = nullptr;
      dropped.swap(s_->q);
      s_->costs.clear();
      s_->held = 0;
      room = std::move(s_->room);
    }
    if (room) room();
    s_.reset();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();
  explicit Receiver(std::shared_ptr<internal::ChannelState<T>> s) : s_(std::move(s)) {}
  std::shared_ptr<internal::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto s = std::make_shared<internal::ChannelState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

// A value that one of the task's own operations delivers once, and the
// waker it rings then. Shared, so an operation the task has given up on may
// still finish into it harmlessly.
template <class T>
struct Slot {
  std::optional<T> value;
  std::shared_ptr<Waker> waker;
  void put(T v) {
    value.emplace(std::move(v));
    if (waker) waker->notify();
  }
};

// The thread's fast generator: a start index below n from its next 32 bits
// (x * n >> 32), so each index is as likely as any other.
std::size_t random_below(std::size_t n);

// Counts the items a task handles without waiting; at the budget it yields
// to the runtime so one flood of output cannot starve the other sessions.
struct RaceBudget {
  static constexpr int kItems = 64;
  int used = 0;
};

// One wait of a task over n sources: each pass starts at a random source and
// takes the first that is ready; when none is, it sleeps until rung or until
// the earliest instant a timed source is due.
template <class Ready, class Due>
Task<std::size_t> race(Waker& waker, RaceBudget& budget, std::size_t n, Ready&& ready, Due&& due) {
  if (++budget.used >= RaceBudget::kItems) {
    budget.used = 0;
    co_await yield_now();
  }
  for (;;) {
    const std::size_t start = random_below(n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t src = (start + i) % n;
      if (ready(src)) co_return src;
    }
    budget.used = 0;
    co_await waker.wait(due());
  }
}

}  // namespace varlith::core
