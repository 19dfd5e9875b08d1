#pragma once
// The UI thread's executor: an Asio io_context that watches the platform's
// descriptor, runs what other threads post, timers on an injectable clock
// (a manual one in tests) and coroutine tasks, which are cancelled when
// their Task is dropped. Asio stays inside executor.cpp.

#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/ui/core/app.hpp"
#include "kelm/base/clock.hpp"
#include "desktop/ui/platform/platform.hpp"

namespace ui {

using Millis = std::chrono::milliseconds;
using TimePoint = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
};

class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
};

// Time that moves only when told to (Executor::advance): kelm's clock moved
// by hand, its steady time starting at zero.
class ManualClock final : public Clock {
 public:
  TimePoint now() const override { return clock_.steady(); }
  void advance(Millis d) { clock_.advance(d); }

 private:
  kelm::ManualClock clock_{std::chrono::system_clock::now(), TimePoint{}};
};

namespace internal {
struct TimerState {
  TimePoint at;
  std::function<void()> fn;
  bool cancelled = false;
};
// What other threads post through; it outlives the executor, and posts
// after the executor went are dropped.
struct Inbox {
  std::mutex m;
  std::vector<std::function<void()>> items;
  std::function<void()> wake;  // set while the executor lives
};
}  // namespace internal

// A handle that posts onto the UI thread from any thread.
class Poster {
 public:
  Poster() = default;
  explicit Poster(std::shared_ptr<internal::Inbox> i) : inbox_(std::move(i)) {}
  // False when the executor is gone (the function is dropped).
  bool post(std::function<void()> fn) const;

 private:
  std::shared_ptr<internal::Inbox> inbox_;
};

// Cancels its timer when dropped.
class Timer {
 public:
  Timer() = default;
  explicit Timer(std::shared_ptr<internal::TimerState> s) : s_(std::move(s)) {}
  Timer(Timer&&) = default;
  Timer& operator=(Timer&& o) {
    cancel();
    s_ = std::move(o.s_);
    return *this;
  }
  ~Timer() { cancel(); }
  void cancel() {
    if (s_) s_->cancelled = true;
    s_.reset();
  }

 private:
  std::shared_ptr<internal::TimerState> s_;
};

// A coroutine the executor runs; dropping it destroys the frame wherever it
// waits, and what it waited on finds it gone.
class Task {
 public:
  struct promise_type {
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
  };
  using Handle = std::coroutine_handle<promise_type>;

  Task() = default;
  Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Task& operator=(Task&& o) noexcept {
    reset();
    h_ = std::exchange(o.h_, {});
    return *this;
  }
  ~Task() { reset(); }
  bool done() const { return !h_ || h_.done(); }
  void reset() {
    if (!h_) return;
    *h_.promise().alive = false;
    h_.destroy();
    h_ = {};
  }
  Handle handle() const { return h_; }

 private:
  explicit Task(Handle h) : h_(h) {}
  Handle h_;
};

class Executor {
 public:
  // The platform's descriptor is watched when it has one; clock: the
  // system's when null.
  explicit Executor(Platform* platform = nullptr, Clock* clock = nullptr);
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  Clock& clock() { return *clock_; }
  Poster poster() const { return Poster(inbox_); }
  void post(std::function<void()> fn) { poster().post(std::move(fn)); }
  Timer after(Millis delay, std::function<void()> fn);

  // Starts the task on the next turn; keep the Task to keep it running.
  Task spawn(Task t);
  // co_await exec.sleep(d): resumes after d on the executor's clock.
  struct Sleep {
    Executor& exec;
    Millis delay;
    Timer timer;
    bool await_ready() const { return delay.count() <= 0; }
    void await_suspend(Task::Handle h);
    void await_resume() const {}
  };
  Sleep sleep(Millis d) { return Sleep{*this, d, {}}; }
  // Resumes h on the executor unless its task was dropped meanwhile.
  void resume(Task::Handle h, std::weak_ptr<bool> alive);

  // Runs what is ready (posts, due timers, the platform's events and
  // frames) until nothing is; never blocks. Returns how much ran.
  size_t run_until_idle();
  // A manual clock moves on by d, firing what falls due, then idles.
  void advance(Millis d);
  // Runs for d of real time, blocking while nothing is ready.
  void run_for(Millis d);
  // Runs until keep_going answers false (asked after each turn).
  void run(const std::function<bool()>& keep_going);
  // When the next timer falls due; none while no timer is set, when the
  // loop would sleep until something else wakes it.
  std::optional<TimePoint> next_due();

 private:
  struct Impl;
  size_t fire_due();
  void block_until(std::optional<TimePoint> real_deadline);

  Platform* platform_;
  std::unique_ptr<Clock> own_clock_;
  Clock* clock_;
  std::shared_ptr<internal::Inbox> inbox_;
  std::vector<std::shared_ptr<internal::TimerState>> timers_;
  std::unique_ptr<Impl> impl_;
};

// Every window of the app, open now or later, keeps the executor's time
// and sets its timers on it: the program calls this at start-up, and so
// does every driver, so that what they test is what the program runs.
void install_timers(App& app, Executor& exec);

// A value sent once from any thread; the receiver learns when the sender
// went without sending.
template <class T>
struct OneshotState {
  std::mutex m;
  std::optional<T> value;
  bool closed = false;  // sent or gone
  Poster poster;
  Task::Handle waiter;
  std::weak_ptr<bool> alive;
  Executor* exec = nullptr;
};

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<OneshotState<T>> s) : s_(std::move(s)) {}
  Sender(Sender&&) = default;
  Sender& operator=(Sender&&) = default;
  ~Sender() { finish(std::nullopt); }
  void send(T v) { finish(std::move(v)); }

 private:
  void finish(std::optional<T> v) {
    if (!s_) return;
    auto s = std::move(s_);
    std::lock_guard lock(s->m);
    if (s->closed) return;
    s->closed = true;
    s->value = std::move(v);
    if (s->waiter) {
      Executor* exec = s->exec;
      s->poster.post([exec, h = s->waiter, alive = s->alive] { exec->resume(h, alive); });
    }
  }
  std::shared_ptr<OneshotState<T>> s_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<OneshotState<T>> s) : s_(std::move(s)) {}
  bool await_ready() {
    std::lock_guard lock(s_->m);
    return s_->closed;
  }
  bool await_suspend(Task::Handle h) {
    std::lock_guard lock(s_->m);
    if (s_->closed) return false;
    s_->waiter = h;
    s_->alive = h.promise().alive;
    return true;
  }
  kelm::Result<T> await_resume() {
    std::lock_guard lock(s_->m);
    if (!s_->value) return kelm::fail("sender gone");
    return std::move(*s_->value);
  }
  // Without waiting: the value, "sender gone", or nothing yet.
  std::optional<kelm::Result<T>> try_take() {
    if (!await_ready()) return std::nullopt;
    return await_resume();
  }

 private:
  std::shared_ptr<OneshotState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> oneshot(Executor& exec) {
  auto s = std::make_shared<OneshotState<T>>();
  s->poster = exec.poster();
  s->exec = &exec;
  return {Sender<T>(s), Receiver<T>(s)};
}

// Where blocking work runs: the agent client's pool in the app.
class WorkPool {
 public:
  virtual ~WorkPool() = default;
  virtual void submit(std::function<void()> work) = 0;
};

// A bounded pool of threads; the destructor finishes the queued work.
class ThreadPool final : public WorkPool {
 public:
  explicit ThreadPool(size_t threads);
  ~ThreadPool() override;
  void submit(std::function<void()> work) override;

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Runs work on the pool and applies its result to target on the UI thread;
// nothing happens when the entity (or the executor) is gone by then.
template <class T, class R>
void spawn_job(WorkPool& pool, Executor& exec, App& app, WeakEntity<T> target, std::function<R()> work,
               std::function<void(T&, Context<T>&, R)> apply) {
  pool.submit([poster = exec.poster(), &app, target = std::move(target), work = std::move(work),
               apply = std::move(apply)]() mutable {
    R result = work();
    poster.post([&app, target = std::move(target), apply = std::move(apply), result = std::move(result)]() mutable {
      target.update(app, [&](T& value, Context<T>& cx) { apply(value, cx, std::move(result)); });
    });
  });
}

}  // namespace ui
