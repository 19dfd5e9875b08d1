#pragma once
// kelm's status-line entry for Claude Code: keeps the rate-limit windows it
// is handed in the feed file and runs the status line the user had before.
// It runs after every message, so it stays small: no network, no runtime.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/base/error.hpp"
#include "kelm/usage/usage.hpp"

namespace kelm::usage {

// Reads the input (at most 1 MiB) from in, keeps its windows, runs the chained
// command with out and err as its own; the exit code for the process.
int RunStatusline(const std::string& kelmHome, int in, int out, int err);

// The windows of Claude Code's status-line input, in report order.
std::vector<Window> ParseStatusline(std::string_view input);

// Writes the feed file when the windows changed or the last reading is 5
// minutes old; account is asked only when a file is written.
Result<> Keep(const std::string& stateDir, const std::string& configDir, const std::vector<Window>& windows,
              const std::function<std::optional<AccountInfo>()>& account, Clock::time_point now);

struct ClaudeWindowKind {
  int64_t minutes = 0;
  std::string kind, label;
};
// The window a rate-limit member name gives; none for a name not kept.
std::optional<ClaudeWindowKind> claudeWindow(std::string_view name);

// A reset time as Unix ms: seconds or ms numbers, their texts, or RFC 3339;
// 0 when not usable. raw is the member's JSON, none when absent.
int64_t parseResets(const Json* raw);

}  // namespace kelm::usage
