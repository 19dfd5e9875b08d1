#pragma once
// What the status bar and its pop-up say about plan usage and the usage
// guard: the alert level of a figure, the reset time, the agents' and
// windows' names, the guard's line per agent and its chip.

#include <cstdint>
#include <string>
#include <vector>

#include "desktop/core/records/metrics.hpp"

namespace varlith::status {

namespace cu = varlith::core::usage;

// 0 below the first alert level, 1 at or above it, 2 at or above the
// second; the levels default to 80 and 95.
int usage_level(double percent, const std::vector<double>& levels);
// "resets in 5 h"…; empty when the reset time is unknown (0 or less).
std::string reset_text(std::int64_t resets_at, std::int64_t now_ms);

std::vector<const cu::GuardAgent*> guarded_agents(const std::vector<cu::GuardAgent>& agents);
std::vector<const cu::GuardAgent*> agents_going_on(const std::vector<const cu::GuardAgent*>& agents);
std::vector<const cu::UsageAgent*> usage_agents_with_windows(const std::vector<cu::UsageAgent>& agents);

std::string guard_agent_title(std::string_view agent);
std::string guard_agent_label(const cu::GuardAgent& a);
std::string guard_agent_line(const cu::GuardAgent& a);
std::string usage_agent_title(std::string_view agent);
std::string usage_window_label(const cu::UsageWindow& w);

// A percentage clamped to 0..100, a value that is not a number as 0.
double clamp_percent(double p);
// "{}%" with no decimals, a tie to the even number.
std::string percent_text(double clamped);
// "{}%" of a share times 100, half away from zero; none or not a number 0.
std::string share_text(std::optional<double> share);
// The highest clamped figure among the windows; those that are not a
// number are passed over.
double highest_used(const cu::UsageAgent& a);

// The guard chip's text and level (0 muted, 1 attention, 2 critical).
struct GuardChip {
  std::string text;
  int level = 0;
};
GuardChip guard_chip(const cu::Guard& g);
std::string guard_tooltip(const cu::Guard& g);

}  // namespace varlith::status
