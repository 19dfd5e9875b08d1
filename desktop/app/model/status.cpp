/*
 * Builds the memory status from either of two metrics records. From samples, the level is worked
 * out here from free memory and used swap; from a machine's metrics, it arrives as text. Both ways
 * share percent_of and chart_x, so absent figures and chart positions are treated alike.
 */
#include "desktop/app/model/status.hpp"

#include <algorithm>
#include <cmath>

namespace varlith::workspace::model {

namespace cm = varlith::core::metrics;

namespace {

// A share of a total in percent, 0..100; none without both figures or a
// total above 0. A result that is not a number counts as 0.
std::optional<double> percent_of(std::optional<double> used, std::optional<double> total) {
  // Written as a negated comparison so that a total that is not a number is refused too.
  if (!used || !total || !(*total > 0)) return std::nullopt;
  double p = *used / *total * 100;
  if (std::isnan(p)) return 0.0;
  return std::clamp(p, 0.0, 100.0);
}

// Relies on MemoryLevel being declared from mildest to most severe.
MemoryLevel worse(std::optional<MemoryLevel> a, MemoryLevel b) { return a ? std::max(*a, b) : b; }

// With a window of 60, a reading 15 older than the latest lands at 0.75. Readings older than the
// window come out below 0; they are not clamped.
float chart_x(std::int64_t latest, std::int64_t at, double window) {
  double x = 1 - double(latest - at) / std::max(window, 1.0);
  return std::isfinite(x) ? float(x) : 0.0f;
}

}  // namespace

MemoryStatus memory_status_from_samples(const cm::Metrics& m) {
  MemoryStatus s;
  const auto& mt = m.machine;
  if (m.samples.empty()) {
    s.no_swap = mt.swapTotal && *mt.swapTotal == 0;
    return s;
  }
  const cm::Sample& last = m.samples.back();
  std::optional<double> swap_total = last.swapTotal ? last.swapTotal : mt.swapTotal;
  s.mem_percent = percent_of(last.memUsed, mt.memTotal);
  s.swap_percent = percent_of(last.swapUsed, swap_total);
  s.no_swap = swap_total && *swap_total == 0;
  if (mt.memTotal && last.memUsed && *mt.memTotal > 0) {
    double free = (*mt.memTotal - *last.memUsed) / *mt.memTotal;
    // With 16 in total, 15 used leaves 0.0625 free, a Warn, and 15.5 used leaves about 0.031,
    // Critical.
    s.level = free <= 0.04 ? MemoryLevel::Critical : free <= 0.10 ? MemoryLevel::Warn : MemoryLevel::Ok;
  }
  if (last.swapUsed && swap_total && *swap_total > 0) {
    double used = *last.swapUsed / *swap_total;
    // Swap can raise the level memory gave but not lower it, and sets it alone when memory gave
    // none.
    s.level = worse(s.level, used >= 0.92 ? MemoryLevel::Critical : used >= 0.75 ? MemoryLevel::Warn : MemoryLevel::Ok);
  }
  for (const cm::Sample& x : m.samples) {
    // A reading without swap figures still gets its point, with an empty swap value.
    ChartPoint p{chart_x(last.at, x.at, double(m.window)), std::nullopt};
    if (auto pct = percent_of(x.swapUsed, x.swapTotal ? x.swapTotal : mt.swapTotal)) p.swap = float(*pct);
    s.swap_points.push_back(p);
  }
  return s;
}

MemoryStatus memory_status_from_metrics(const varlith::core::machines::MachineMetrics& m, std::string_view level) {
  MemoryStatus s;
  s.mem_percent = percent_of(m.latest.memUsed, m.latest.memTotal);
  s.swap_percent = percent_of(m.latest.swapUsed, m.latest.swapTotal);
  s.no_swap = m.latest.swapTotal && *m.latest.swapTotal == 0;
  // Any other text leaves the level unset.
  if (level == "ok") s.level = MemoryLevel::Ok;
  else if (level == "warn") s.level = MemoryLevel::Warn;
  else if (level == "critical") s.level = MemoryLevel::Critical;
  for (const auto& p : m.series) {
    ChartPoint c{chart_x(m.latest.at, p.at, double(m.window)), std::nullopt};
    if (p.swapPct) c.swap = float(*p.swapPct);
    s.swap_points.push_back(c);
  }
  return s;
}

bool shows_memory(const MemoryStatus& s) { return s.mem_percent || s.swap_percent; }

}  // namespace varlith::workspace::model
