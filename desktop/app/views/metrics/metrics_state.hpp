#pragma once
// What one machine-metrics tab holds between reads: the last good answer,
// the pty use that came with it, and the text of the last failure.

#include <cstdint>
#include <optional>
#include <string>

#include "desktop/core/metrics_jobs.hpp"

namespace varlith::metrics {

struct MetricsState {
  std::string machine_label;
  std::optional<core::metrics::Metrics> metrics;
  std::optional<core::ptys::Ptys> ptys;
  std::optional<std::string> metrics_error;
  // Good reads applied: while it stays, so does `metrics`, and a frame
  // need not compare every sample to know its charts still hold.
  std::uint64_t reads = 0;
};

// A good read replaces the answer and the pty use (none clears a row shown
// before) and clears the error; a failure only sets the error.
void apply_metrics_answer(MetricsState& view, core::Result<core::MetricsRead> result);

// The error a read that ended without a result is applied with.
core::Error stopped_error();

}  // namespace varlith::metrics
