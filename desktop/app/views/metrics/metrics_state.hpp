#pragma once
// What one machine-metrics tab holds between reads: the last good answer
// with its charts' lines, the pty use that came with it, and the text of
// the last failure.

#include <memory>
#include <optional>
#include <string>

#include "desktop/core/metrics_jobs.hpp"

namespace varlith::metrics {

struct ReadLines;

// A good read as the page applies it: the answer and its charts' lines,
// read from its samples as it is made. The tab's read job makes it, so
// that the window's thread, applying it, reads no sample one by one.
struct MetricsAnswer {
  // Reads the lines: a read is taken for its answer wherever one is asked.
  MetricsAnswer(core::MetricsRead read);
  std::shared_ptr<const core::metrics::Metrics> metrics;
  std::shared_ptr<const ReadLines> lines;
  std::optional<core::ptys::Ptys> ptys;
};

struct MetricsState {
  std::string machine_label;
  // Shared and never changed in place: the charts drawn from an answer
  // hold it while they stand, and a new answer is a new pointer.
  std::shared_ptr<const core::metrics::Metrics> metrics;
  // The lines read from `metrics`, set with it.
  std::shared_ptr<const ReadLines> lines;
  std::optional<core::ptys::Ptys> ptys;
  std::optional<std::string> metrics_error;
};

// A good read replaces the answer and the pty use (none clears a row shown
// before) and clears the error; a failure only sets the error.
void apply_metrics_answer(MetricsState& view, core::Result<MetricsAnswer> result);

// The error a read that ended without a result is applied with.
core::Error stopped_error();

}  // namespace varlith::metrics
