#pragma once
// The background runtime of the desktop core: one Asio context with exactly
// two threads named kelm-net, made on first use and kept for the process.
// Every job, wait, child process and HTTP exchange of the core runs on it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

namespace varlith::core {

namespace asio = boost::asio;
template <class T>
using Task = asio::awaitable<T>;

asio::io_context& net_runtime();

// Completes once the time has passed, timed by the runtime's timer.
Task<void> sleep_ms(std::chrono::milliseconds d);

// The work, or none when the limit passes first (the work is abandoned).
template <class T>
Task<std::optional<T>> within(std::chrono::milliseconds limit, Task<T> work) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (std::move(work) || sleep_ms(limit));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

// The one-shot receiving end of a job: the job's value once, or "gone" when
// the job was dropped before it sent.
template <class T>
class JobReceiver {
 public:
  struct State {
    std::mutex m;
    std::condition_variable cv;
    std::optional<T> value;
    bool done = false;
    std::function<void()> notify;
  };
  explicit JobReceiver(std::shared_ptr<State> s) : s_(std::move(s)) {}

  // Blocks until the job sent or was dropped; none when dropped.
  std::optional<T> wait() {
    std::unique_lock l(s_->m);
    s_->cv.wait(l, [&] { return s_->done; });
    return std::move(s_->value);
  }
  // Without blocking: the value when it arrived (taken once).
  std::optional<T> try_take() {
    std::lock_guard l(s_->m);
    return std::move(s_->value);
  }
  bool ready() const {
    std::lock_guard l(s_->m);
    return s_->done;
  }
  // Called on the runtime's thread once the job ends; the UI side wakes its loop here.
  void on_ready(std::function<void()> f) {
    std::unique_lock l(s_->m);
    if (s_->done) {
      l.unlock();
      f();
      return;
    }
    s_->notify = std::move(f);
  }

 private:
  std::shared_ptr<State> s_;
};

// Runs the job on net_runtime; the receiver yields its result once. Each job
// has a strand of its own: with two threads, a stream's timer and the job
// resuming after the stream's operation would otherwise run at once.
template <class T>
JobReceiver<T> spawn_job(Task<T> job) {
  auto state = std::make_shared<typename JobReceiver<T>::State>();
  asio::co_spawn(asio::make_strand(net_runtime()), std::move(job), [state](std::exception_ptr e, T v) {
    std::function<void()> notify;
    {
      std::lock_guard l(state->m);
      if (!e) state->value.emplace(std::move(v));
      state->done = true;
      notify = std::move(state->notify);
    }
    state->cv.notify_all();
    if (notify) notify();
  });
  return JobReceiver<T>(state);
}

// Runs a job and blocks the calling thread (never a kelm-net thread) on it.
template <class T>
std::optional<T> run_blocking(Task<T> job) {
  return spawn_job(std::move(job)).wait();
}

}  // namespace varlith::core
