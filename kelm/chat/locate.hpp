#pragma once
// Finding the transcript a pane's coding agent writes, from what the watch
// engine knows of it. Nothing is cached: a new transcript must be found on the
// next call.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kelm::chat {

using Clock = std::chrono::system_clock;

// Where a pane's conversation is recorded, as the watch engine supplies it.
struct Source {
  std::string Agent;
  std::string SessionID;
  std::string Path;  // reported by the agent's hooks; empty when none
  std::string Cwd;
  Clock::time_point Since{};  // the epoch: unknown
  std::vector<std::string> ClaudeDirs;
  std::string CodexHome;
  Clock::time_point Submitted{};
  Clock::time_point Stopped{};
};

// The transcript's path, or empty when there is none to show.
std::string Locate(const Source& source);
// A subagent's transcript beside its session's, or empty.
std::string LocateSubagent(std::string_view sessionPath, std::string_view subagentID);

// 1 to 128 of ASCII letters, digits, "_" and "-": the only ids put into a path.
bool validSessionID(std::string_view id);
// An absolute path ending in ".jsonl" that names an existing regular file.
bool usable(const std::string& path);
std::vector<std::string> defaultClaudeDirs();
std::string codexHome(const Source& source);
// The rollouts under home's "sessions" whose file name keep accepts: newest
// year, month and day first, files of a day in name order.
std::vector<std::string> codexRollouts(const std::string& home, const std::function<bool(std::string_view)>& keep);
std::string locateCodex(const Source& source);
// The working folder a rollout's first line records, or empty.
std::string codexCwd(const std::string& path);

}  // namespace kelm::chat
