#pragma once
// A feature's flow (the restore prompt, an upgrade, the update check) runs
// its jobs off the UI thread and takes each answer back in a step: a call
// with the flow's host, made inside the window's update once the job ended.
// The host decides where the job runs and when the step is made; the flow
// only says what happens with the answer.

#include <functional>
#include <memory>
#include <utility>

#include "desktop/core/task.hpp"

namespace varlith::workspace::api {

template <class Host>
using FlowStep = std::function<void(Host&)>;

// The job, ending in the step that hands its value to `then(host, value)`.
template <class Host, class T, class F>
core::Task<FlowStep<Host>> step_after(core::Task<T> job, F then) {
  auto value = std::make_shared<T>(co_await std::move(job));
  co_return [value, then = std::move(then)](Host& h) { then(h, std::move(*value)); };
}

}  // namespace varlith::workspace::api
