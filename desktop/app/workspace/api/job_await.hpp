#pragma once
// A job of the background runtime awaited by a view's UI task: the task
// resumes on the UI thread once the job ended, with its value or none when
// it ended without one; a dropped task is never resumed. The drivers' job
// count (view_jobs_in_flight) covers the job until its value is taken.

#include <memory>
#include <optional>

#include "desktop/app/workspace/api/services.hpp"
#include "desktop/core/net.hpp"
#include "desktop/ui/core/window.hpp"
#include "desktop/ui/exec/executor.hpp"

namespace varlith::workspace::api {

namespace internal {
struct ViewJobCount {
  ViewJobCount() { view_jobs_counter()++; }
  ~ViewJobCount() { view_jobs_counter()--; }
  ViewJobCount(const ViewJobCount&) = delete;
  ViewJobCount& operator=(const ViewJobCount&) = delete;
};
}  // namespace internal

template <class T>
struct JobAwait {
  ui::Executor* exec;
  core::JobReceiver<T> rx;
  std::shared_ptr<internal::ViewJobCount> count;
  bool await_ready() { return rx.ready(); }
  void await_suspend(ui::Task::Handle h) {
    rx.on_ready([poster = exec->poster(), ex = exec, h, alive = std::weak_ptr<bool>(h.promise().alive), count = count] {
      poster.post([ex, h, alive, count] { ex->resume(h, alive); });
    });
  }
  std::optional<T> await_resume() {
    count.reset();
    return rx.try_take();
  }
};

// co_await await_job(exec, job) inside a ui::Task.
template <class T>
JobAwait<T> await_job(ui::Executor& exec, core::Task<T> t) {
  auto count = std::make_shared<internal::ViewJobCount>();
  return JobAwait<T>{&exec, core::spawn_job(std::move(t)), std::move(count)};
}

// Whether the window is the active one; a window that closed is not. A
// view's loop reads after its first pass only while this holds.
inline bool window_is_active(ui::App& app, const ui::AppWindow* window) {
  if (!window) return false;
  for (auto* w : app.windows())
    if (w == window) return w->active();
  return false;
}

}  // namespace varlith::workspace::api
