#pragma once
// One read of a machine's metrics page: the samples, and the pty use when
// the agent's version says it counts it.

#include <optional>

#include "desktop/core/connector.hpp"
#include "desktop/core/records/metrics.hpp"
#include "desktop/core/records/ptys.hpp"
#include "desktop/core/task.hpp"

namespace varlith::core {

struct MetricsRead {
  metrics::Metrics metrics;
  std::optional<ptys::Ptys> ptys;
};

// The most samples one answer keeps (the newest).
inline constexpr std::size_t kMaxMetricsSamples = 10000;

// A 401 (another machine's cached target expired) asks the connector once
// afresh for that one request; the version and health reads go to the first
// target. Their failures are silent and leave the pty use out.
Task<Result<MetricsRead>> read_metrics_job(Connector c);

}  // namespace varlith::core
