#pragma once
// The small formatters the frame and the views write their cells with.

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kelm/tui/records.hpp"

namespace kelm::tui {

using SysTime = std::chrono::system_clock::time_point;

// How long ago a Unix-millisecond time was: "59s", "3m", "47h", "2d"; empty
// for a time not above 0.
std::string ago(int64_t ms, SysTime now = std::chrono::system_clock::now());
// The age of an agent's turn, or of its state without one.
std::string turnAge(const AgentPane* p, SysTime now = std::chrono::system_clock::now());
// "1 waiting, 2 idle" and the colour number of the first count listed.
std::pair<std::string, int> agentSummary(const AgentSession* s);
// A coloured gauge of width cells.
std::string bar(int width, double percent);
// The last count values as lower block characters, scaled to max (or to
// their own range when max is not above 0).
std::string spark(const std::vector<double>& values, std::size_t count, double max);
// Bytes as "1K", "5M", "1.5G", "2.0T".
std::string gib(int64_t n);

// The name of a plan limit's window: "5 hours", "weekly opus", "7 days".
std::string limitName(const UsageWindow& w);
// When a limit resets: "in 3h07m", or "Tue 09:05" from a day away.
std::string resets(int64_t ms, SysTime now = std::chrono::system_clock::now());
// A gauge without colour: full blocks, then light shades.
std::string gaugeText(int width, double percent);

}  // namespace kelm::tui
