#pragma once
// This machine's plan usage and memory as the status bar shows them: the
// last usage answer of the local agent and the memory status made from its
// last metrics answer. The memory status of another machine is made the
// same way, while drawing, from what the account's machine list carries.

#include <optional>
#include <string_view>
#include <vector>

#include "desktop/core/records/machines.hpp"
#include "desktop/core/records/metrics.hpp"

namespace varlith::workspace::model {

enum class MemoryLevel { Ok, Warn, Critical };

struct ChartPoint {
  float x = 0;  // 1 the newest reading, 0 one window earlier
  std::optional<float> swap;
  bool operator==(const ChartPoint&) const = default;
};

struct MemoryStatus {
  std::optional<double> mem_percent, swap_percent;
  std::vector<ChartPoint> swap_points;
  bool no_swap = false;
  std::optional<MemoryLevel> level;
  bool operator==(const MemoryStatus&) const = default;
};

MemoryStatus memory_status_from_samples(const varlith::core::metrics::Metrics& m);
MemoryStatus memory_status_from_metrics(const varlith::core::machines::MachineMetrics& m, std::string_view level);
// What the status bar shows of it: a memory or a swap figure.
bool shows_memory(const MemoryStatus& s);

struct LocalStatus {
  std::optional<varlith::core::usage::Usage> usage;
  std::optional<MemoryStatus> memory_status;
};

}  // namespace varlith::workspace::model
