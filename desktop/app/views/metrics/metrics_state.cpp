#include "desktop/app/views/metrics/metrics_state.hpp"

#include "desktop/app/views/metrics/metrics_page.hpp"
#include "desktop/core/task.hpp"

namespace varlith::metrics {

namespace {

// An answer of many samples takes milliseconds to free, and the thread that
// lets go of it last is the window's, building the frame after the next
// read: the runtime frees it instead. A smaller one is freed where it is
// let go of: at a million samples the free takes 5 ms, at a hundred
// thousand it is lost in a frame, and at hundreds a thread of the runtime
// freeing beside the window's thread slows the frame it meets.
constexpr std::size_t kFreedOnTheRuntime = 100'000;

template <class T>
std::shared_ptr<const T> shared_answer(T value, bool large) {
  if (!large) return std::make_shared<const T>(std::move(value));
  return {new T(std::move(value)), [](const T* p) {
            static const core::Strand frees = core::make_strand();
            frees.post([owned = std::shared_ptr<const T>(p)] {});
          }};
}

}  // namespace

MetricsAnswer::MetricsAnswer(core::MetricsRead read) : ptys(std::move(read.ptys)) {
  const bool large = read.metrics.samples.size() > kFreedOnTheRuntime;
  metrics = shared_answer(std::move(read.metrics), large);
  lines = shared_answer(read_lines(*metrics), large);
}

void apply_metrics_answer(MetricsState& view, core::Result<MetricsAnswer> result) {
  if (result) {
    view.ptys = std::move(result->ptys);
    view.metrics = std::move(result->metrics);
    view.lines = std::move(result->lines);
    view.metrics_error.reset();
    return;
  }
  if (result.error().status == 404)
    view.metrics_error = "This machine's kelm does not report metrics (too old, or Windows). `kelm upgrade` there.";
  else
    view.metrics_error = "Could not read the metrics: " + result.error().chain();
}

core::Error stopped_error() { return core::Error{"stopped", {}, {}}; }

}  // namespace varlith::metrics
