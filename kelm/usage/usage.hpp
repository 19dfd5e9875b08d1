#pragma once
// The plan usage report: what this machine knows of the coding agents' limit
// windows, read from files alone (the status-line feed, the poller's files,
// Codex's own session files), with no network and no background agent.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kelm/base/error.hpp"
#include "kelm/base/files.hpp"
#include "kelm/usage/account.hpp"

namespace kelm::usage {

using Clock = std::chrono::system_clock;

// Where the usage files and the agents' folders are.
struct Env {
  std::string Home;
  std::string StateDir;
  std::string ClaudeDir;
  std::string CodexDir;
  std::function<bool()> ClaudeFeed;  // absent: unknown
  std::function<Clock::time_point()> Now;
  Clock::time_point now() const { return Now ? Now() : Clock::now(); }
};
Env DefaultEnv(const std::string& kelmHome);

struct Window {
  std::string id, kind, label;
  int64_t minutes = 0;
  double usedPercent = 0;
  int64_t resetsAt = 0;  // Unix ms; 0 unknown
  bool reset = false;
  bool operator==(const Window&) const = default;
};
Json toJSON(const Window& w);
std::vector<Window> windowsFrom(const Json& list);

// What is known of one agent's limits.
struct Agent {
  std::string agent, state, source;
  int64_t observedAt = 0;
  std::string plan;
  std::vector<Window> windows;
  std::optional<AccountInfo> account;
  std::string profile;
};
Json toJSON(const Agent& a);

// The alert levels in percent, ascending.
inline constexpr int kLevels[] = {80, 95};

struct Report {
  std::vector<Agent> agents;
};
// {agents, levels}.
Json toJSON(const Report& r);

// The content of a poll file.
struct PollRecord {
  std::string agent, configDir;
  int64_t observedAt = 0;
  std::string plan;
  std::vector<Window> windows;
  std::optional<AccountInfo> account;
};
Json toJSON(const PollRecord& p);

// One limit window as Codex writes it; every member may be missing.
struct CodexWindow {
  std::optional<double> used_percent, window_minutes, window_duration_mins, resets_at, resets_in_seconds;
};

// The whole report; never fails, a file that cannot be used is passed over.
Report Read(const Env& env);
// The Claude records of the feed and poll files, one per profile.
std::vector<Agent> readClaude(const Env& env);
// The Codex record; none only when CodexDir is not a folder.
std::optional<Agent> readCodex(const Env& env);
// Every window whose reset time has passed reads 0 % and reset.
void applyResets(std::vector<Agent>& agents, Clock::time_point now);

std::string claudeFile(const std::string& stateDir, const std::string& configDir);
// kind "claude" or "codex".
std::string pollFile(const std::string& kind, const std::string& configDir, const Env& env);
// Accepted only when the file reads, decodes and has a window.
std::optional<PollRecord> readPoll(const std::string& path);

bool PollOff(const Env& env);
Result<> SetPoll(bool on, const Env& env);

// The bytes to <path>.tmp (0600), then renamed over path.
Result<> writeFile(const std::string& path, std::string_view bytes);

Window codexWindowOut(const std::string& id, const CodexWindow& w, std::optional<Clock::time_point> readAt);
// 0..100 with one decimal, halves away from zero.
double clampPercent(double x);

// The rollout files changed since cutoff, newest first.
std::vector<std::string> codexFiles(const std::string& codexDir, Clock::time_point cutoff);

}  // namespace kelm::usage
