#pragma once
// The desktop core's coroutine task. A Task is lazy (nothing of it runs
// until it is awaited or spawned), move-only, and awaited from another Task;
// every task of one job runs on that job's strand of the background runtime
// (the two kelm-net threads). Cancelling is dropping: a task destroyed where
// it waits is gone there, its locals destroyed and nothing of it run again,
// and the operation it waited on is told to stop. Only the standard library
// is seen here; the runtime and Asio stay inside the core's .cpp files.

#include <atomic>
#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace varlith::core {

using SteadyClock = std::chrono::steady_clock;

// One strand of the background runtime: what runs through it never runs
// beside anything else of the same strand, on whichever kelm-net thread.
class Strand {
 public:
  struct Impl;
  Strand() = default;
  explicit Strand(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  // Runs `f` on the strand after what is queued there already; any thread.
  void post(std::function<void()> f) const;
  explicit operator bool() const { return impl_ != nullptr; }
  Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// A strand of its own on the runtime, which starts on first use.
Strand make_strand();

template <class T>
class Task;

namespace internal {

// Whether a started task ended before the one awaiting it had suspended:
// then the awaiting one goes on at once instead of being resumed from inside
// the task's end, so a loop over tasks that end at once never deepens the
// stack (the compiler's symmetric transfer is no tail call in unoptimised
// builds).
enum : int { kRunning, kWaiting, kDone };

struct PromiseBase {
  std::coroutine_handle<> continuation;
  const Strand* strand = nullptr;
  std::exception_ptr error;
  std::atomic<int> state{kRunning};

  std::suspend_always initial_suspend() noexcept { return {}; }
  // Out of line, with what follows: the same for every task type, so each
  // type and each await site instantiates only a forwarding line.
  struct Final {
    PromiseBase* p;
    bool await_ready() noexcept { return false; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<>) noexcept;
    void await_resume() noexcept {}
  };
  Final final_suspend() noexcept { return Final{this}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }
};

// Runs the task until it first waits, on the awaiting frame's strand. True
// when it has already ended; else its end resumes `waiter`.
bool start_inline(PromiseBase& p, std::coroutine_handle<> task, std::coroutine_handle<> waiter, const Strand* strand);

template <class T>
struct Value {
  std::optional<T> value;
  void return_value(T v) { value.emplace(std::move(v)); }
  T take() { return std::move(*value); }
};
template <>
struct Value<void> {
  void return_void() noexcept {}
  void take() noexcept {}
};

}  // namespace internal

template <class T>
class [[nodiscard]] Task {
 public:
  struct promise_type : internal::PromiseBase, internal::Value<T> {
    Task get_return_object() noexcept { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
  };
  using Handle = std::coroutine_handle<promise_type>;

  Task() = default;
  Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  // Dropping a task destroys it where it stands: unstarted, waiting, or ended.
  ~Task() { reset(); }

  explicit operator bool() const noexcept { return bool(h_); }

  struct Awaiter {
    Handle h;
    bool await_ready() const noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> waiter) {
      return !internal::start_inline(h.promise(), h, waiter, waiter.promise().strand);
    }
    T await_resume() {
      if (h.promise().error) std::rethrow_exception(h.promise().error);
      return h.promise().take();
    }
  };
  Awaiter operator co_await() && noexcept { return Awaiter{h_}; }
  Awaiter operator co_await() & noexcept { return Awaiter{h_}; }

  Handle handle() const noexcept { return h_; }

 private:
  explicit Task(Handle h) : h_(h) {}
  void reset() {
    if (h_) std::exchange(h_, {}).destroy();
  }
  Handle h_;
};

// co_await current_strand(): the strand the awaiting task runs on.
struct CurrentStrand {
  const Strand* strand = nullptr;
  bool await_ready() const noexcept { return false; }
  template <class P>
  bool await_suspend(std::coroutine_handle<P> h) noexcept {
    strand = h.promise().strand;
    return false;
  }
  Strand await_resume() const noexcept { return *strand; }
};
inline CurrentStrand current_strand() noexcept { return {}; }

namespace internal {

// The awaiters below have constructors: g++ 12 destroys a braced aggregate
// that is awaited in place twice.

// A call on the strand at an instant, unless the alarm is dropped first.
// Made and dropped on that strand; a pending alarm is held by the runtime.
class Alarm {
 public:
  Alarm(const Strand& strand, SteadyClock::time_point at, std::function<void()> fire);
  ~Alarm();
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;
  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Resumes the task once the instant has passed (timed by the runtime, so a
// past instant still goes through the runtime once).
struct SleepUntil {
  explicit SleepUntil(SteadyClock::time_point t) : at(t) {}
  SteadyClock::time_point at;
  std::optional<Alarm> alarm;
  bool await_ready() const noexcept { return false; }
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) {
    alarm.emplace(*h.promise().strand, at, [h] { h.resume(); });
  }
  void await_resume() const noexcept {}
};

// Resumes the task after what is queued on its strand already.
struct Yield {
  std::shared_ptr<std::coroutine_handle<>> pending;
  bool await_ready() const noexcept { return false; }
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) {
    pending = std::make_shared<std::coroutine_handle<>>(h);
    h.promise().strand->post([p = pending] {
      if (auto w = std::exchange(*p, {})) w.resume();
    });
  }
  void await_resume() const noexcept {}
  // Dropped while queued: the turn comes to nobody.
  ~Yield() {
    if (pending) *pending = {};
  }
};

// The work raced against an alarm on the same strand: whichever comes first
// resumes the awaiting frame; at the limit the work is dropped where it waits.
template <class T>
struct Within {
  Within(Task<T> w, SteadyClock::time_point u) : work(std::move(w)), until(u) {}
  Task<T> work;
  SteadyClock::time_point until;
  std::optional<Alarm> alarm;
  bool timed_out = false;

  bool await_ready() const noexcept { return false; }
  template <class P>
  bool await_suspend(std::coroutine_handle<P> h) {
    const Strand* strand = h.promise().strand;
    alarm.emplace(*strand, until, [this, h] {
      timed_out = true;
      h.resume();
    });
    if (start_inline(work.handle().promise(), work.handle(), h, strand)) {
      alarm.reset();
      return false;
    }
    return true;
  }
  std::optional<T> await_resume() {
    alarm.reset();
    if (timed_out) {
      work = Task<T>();
      return std::nullopt;
    }
    auto& p = work.handle().promise();
    if (p.error) std::rethrow_exception(p.error);
    return std::optional<T>(p.take());
  }
};

// The outermost frame of a spawned task: it reports the task's end once.
struct RootControl {
  std::coroutine_handle<> frame;  // while the root has not ended; on the strand only
  Strand strand;
};

struct Root {
  struct promise_type : PromiseBase {
    Strand own;
    std::shared_ptr<RootControl> control;
    Root get_return_object() noexcept { return Root{std::coroutine_handle<promise_type>::from_promise(*this)}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    ~promise_type() {
      if (control) control->frame = {};
    }
  };
  std::coroutine_handle<promise_type> h;
};

// What a spawned task tells: its value (true for a void task), or none when
// it threw or was dropped; sent exactly once, also from a dropped frame.
template <class T>
using Report = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

template <class T, class Done>
class Once {
 public:
  explicit Once(Done d) : d_(std::move(d)) {}
  Once(Once&& o) noexcept : d_(std::move(o.d_)), armed_(std::exchange(o.armed_, false)) {}
  Once(const Once&) = delete;
  ~Once() {
    if (armed_) d_(Report<T>{});
  }
  void send(Report<T> r) {
    armed_ = false;
    d_(std::move(r));
  }

 private:
  Done d_;
  bool armed_ = true;
};

template <class T, class Done>
Root drive(Task<T> task, Once<T, Done> once) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      once.send(true);
    } else {
      once.send(Report<T>(co_await std::move(task)));
    }
  } catch (...) {
  }
}

void start_root(std::shared_ptr<RootControl> control);

}  // namespace internal

// A spawned task, to cancel.
class Spawned {
 public:
  Spawned() = default;
  explicit Spawned(std::shared_ptr<internal::RootControl> c) : c_(std::move(c)) {}
  // Drops the task where it waits, on its strand (after what is queued
  // there); its report says none. Nothing when it has ended.
  void cancel() const;

 private:
  std::shared_ptr<internal::RootControl> c_;
};

// Starts the task on the strand, nobody awaiting it; `done` runs on the
// strand with its report (see Report) once it ends or is dropped.
template <class T, class Done>
Spawned spawn_task(Strand strand, Task<T> task, Done done) {
  internal::Root root = internal::drive<T, Done>(std::move(task), internal::Once<T, Done>(std::move(done)));
  auto& p = root.h.promise();
  p.own = strand;
  p.strand = &p.own;
  auto control = std::make_shared<internal::RootControl>(internal::RootControl{root.h, std::move(strand)});
  p.control = control;
  // From here the frame may run, end and be gone on a kelm-net thread.
  internal::start_root(control);
  return Spawned(std::move(control));
}

template <class T>
Spawned spawn_task(Strand strand, Task<T> task) {
  return spawn_task(std::move(strand), std::move(task), [](internal::Report<T>) {});
}

// Completes once the time has passed, timed by the runtime's timer.
inline Task<void> sleep_ms(std::chrono::milliseconds d) { co_await internal::SleepUntil(SteadyClock::now() + d); }

// Lets the other work queued on the strand run first.
inline internal::Yield yield_now() { return {}; }

// The work, or none when the limit passes first: the work is dropped where
// it waits then, and what it waited on is told to stop.
template <class T>
Task<std::optional<T>> within(std::chrono::milliseconds limit, Task<T> work) {
  co_return co_await internal::Within<T>(std::move(work), SteadyClock::now() + limit);
}

}  // namespace varlith::core
