#pragma once
// A job's whole log split into its steps by time and laid out for a
// terminal, and the duration texts of the CI lists.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/actions/records.hpp"

namespace kelm::actions {

// One step's share of a job log.
struct StepLog {
  std::optional<actions::Step> Step;  // none when the log cannot be split by step
  std::vector<std::string> Lines;  // time stamps removed, otherwise as written
};

// Deals the log's lines out to the steps that have a start time, by the
// time stamp of each line; one group without a step when no step has one.
std::vector<StepLog> SplitLog(std::string_view log, const std::vector<actions::Step>& steps);
// Terminal lines: a header per step, then the lines of failed steps (of every
// step with all, and always of a group without a step).
std::vector<std::string> RenderLog(const std::vector<StepLog>& logs, bool all);
// "── i/n name mark" and a dim duration when one can be told.
std::string StepHeader(int position, int count, const actions::Step& step);
// A log line for the terminal, GitHub's markers coloured; none for a line
// that is dropped (the end of a group).
std::optional<std::string> TermLine(std::string_view line);
// Text written by others made safe for a terminal: colour sequences (SGR)
// stay, every other escape sequence and control character but the tab goes.
std::string Printable(std::string_view text);
// The time between two RFC 3339 times; empty when either does not read or
// the end lies before the start.
std::string Took(std::string_view start, std::string_view end);
// "59s", "1m 0s", "2h 5m", after rounding to the nearest second.
std::string Duration(std::chrono::nanoseconds d);

}  // namespace kelm::actions
