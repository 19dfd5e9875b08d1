#include "desktop/app/views/metrics/metrics_state.hpp"

namespace varlith::metrics {

void apply_metrics_answer(MetricsState& view, core::Result<core::MetricsRead> result) {
  if (result) {
    view.ptys = std::move(result->ptys);
    view.metrics = std::make_shared<const core::metrics::Metrics>(std::move(result->metrics));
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
