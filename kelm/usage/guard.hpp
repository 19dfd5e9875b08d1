#pragma once
// The usage guard: ends a looping Claude Code turn when the plan's weekly limit
// goes faster than the week or nearly runs out. Read by short-lived hook
// processes, so it works from files alone.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kelm/base/error.hpp"
#include "kelm/usage/usage.hpp"

namespace kelm::usage {

struct GuardLimits {
  double M = 0.1;
  double Floor = 0.1;
};
struct GuardConfig {
  bool On = false;
  std::map<std::string, GuardLimits> Agents;
};
std::string guardPath(const Env& env);
// usage/guard.json; never fails (missing or bad: off, no limits).
GuardConfig ReadGuard(const Env& env);
// Turns the guard on or off, keeping the limits in the file.
Result<> SetGuard(bool on, const Env& env);
// The limits of a kind with the fall-backs for values out of range.
GuardLimits effectiveLimits(const GuardConfig& c, const std::string& kind);

struct GuardVerdict {
  std::string Agent, Profile;
  bool Stop = false;
  bool NoData = false;
  std::string Reason;
  double Left = 0, TimeLeft = 0, M = 0, Floor = 0;
};

GuardVerdict Judge(std::chrono::system_clock::time_point now, double m, double floor, const Agent& rec);
// The verdict for one agent kind and profile, read from the files now.
GuardVerdict GuardFor(const GuardConfig& c, const std::string& kind, const std::string& profile, const Env& env);
// The guard report for readers: {on, agents} with every record of the report judged.
Json GuardStatus(const GuardConfig& c, const Report& report, std::chrono::system_clock::time_point now);

}  // namespace kelm::usage
