#pragma once
// The status-line chain: for each Claude Code folder, the status line kelm
// replaced with its own, kept so the feed can run it and removal can put it
// back exactly.

#include <cstdint>
#include <map>
#include <string>

#include "kelm/base/error.hpp"

namespace kelm::usage {

struct Chain {
  std::string previous = "null";  // the replaced statusLine value as JSON text
  std::string command;            // its command; empty when none
  int64_t installedAt = 0;        // Unix milliseconds
};

// The chains map of statusline.json in the state folder, keyed by the cleaned
// Claude Code folder; empty when the file is missing, unreadable or invalid.
std::map<std::string, Chain> ReadChains(const std::string& stateDir);
// Writes the map (keys sorted, two-space indent, final line feed) through a
// temporary sibling; an empty map removes the file.
Result<> WriteChains(const std::string& stateDir, const std::map<std::string, Chain>& chains);

}  // namespace kelm::usage
