#pragma once
// Jobs on the background runtime: a task spawned on a strand of its own
// whose one result a receiver takes, from any thread. The runtime (one Asio
// context with exactly two threads named kelm-net, made on first use and
// kept for the process) lives in net.cpp; every job, wait, child process and
// HTTP exchange of the core runs on it.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "desktop/core/task.hpp"

namespace varlith::core {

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

// Runs the job on the runtime; the receiver yields its result once. Each
// job has a strand of its own: with two threads, a stream's timer and the
// job resuming after the stream's operation would otherwise run at once.
template <class T>
JobReceiver<T> spawn_job(Task<T> job) {
  auto state = std::make_shared<typename JobReceiver<T>::State>();
  spawn_task(make_strand(), std::move(job), [state](std::optional<T> v) {
    std::function<void()> notify;
    {
      std::lock_guard l(state->m);
      if (v) state->value.emplace(std::move(*v));
      state->done = true;
      notify = std::move(state->notify);
    }
    state->cv.notify_all();
    if (notify) notify();
  });
  return JobReceiver<T>(state);
}

// Holds the runtime's jobs (and the child processes they start) back until
// release_net_runtime, or kNetHoldLimit at the latest: a program's start
// runs them after its first frame, which they would otherwise share the
// cores with. Only before the runtime's first use: false when it came too
// late and nothing is held. Nothing may block on a job while it holds.
inline constexpr std::chrono::milliseconds kNetHoldLimit{2000};
bool hold_net_runtime();
void release_net_runtime();

// Runs a job and blocks the calling thread (never a kelm-net thread) on it.
template <class T>
std::optional<T> run_blocking(Task<T> job) {
  return spawn_job(std::move(job)).wait();
}

}  // namespace varlith::core
