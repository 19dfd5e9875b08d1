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

namespace kelm::usage {

// Where the usage files and the agents' folders are.
struct Env {
  std::string Home;
  std::string StateDir;
  std::string ClaudeDir;
  std::string CodexDir;
  std::function<bool()> ClaudeFeed;  // absent: unknown
  std::function<std::chrono::system_clock::time_point()> Now;
  std::chrono::system_clock::time_point now() const { return Now ? Now() : std::chrono::system_clock::now(); }
};
Env DefaultEnv(const std::string& kelmHome);

struct Window {
  std::string id, kind, label;
  int64_t minutes = 0;
  double usedPercent = 0;
  int64_t resetsAt = 0;
  bool reset = false;
};

// What is known of one agent's limits.
struct Agent {
  std::string agent, state, source;
  int64_t observedAt = 0;
  std::string plan;
  std::vector<Window> windows;
  std::string profile;
};

// The Claude records of the feed and poll files, one per profile.
std::vector<Agent> readClaude(const Env& env);

struct GuardLimits {
  double M = 0.1;
  double Floor = 0.1;
};
struct GuardConfig {
  bool On = false;
  std::map<std::string, GuardLimits> Agents;
};
// usage/guard.json; never fails (missing or bad: off, no limits).
GuardConfig ReadGuard(const Env& env);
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

}  // namespace kelm::usage
