#pragma once
// What this machine's agent rows say of its sessions and windows: the
// windows whose agent waits for the user, (session, window index) to the
// text of what it asks, and each session's agents counted by kind.

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace varlith::workspace::model {

struct AgentKindCount {
  std::string kind, icon;
  std::uint32_t count = 0;
  bool operator==(const AgentKindCount&) const = default;
};
// Session name to its kinds, larger counts first, equal counts by kind.
using AgentKindTally = std::unordered_map<std::string, std::vector<AgentKindCount>>;

struct Waiting {
  std::map<std::pair<std::string, std::int64_t>, std::string> waiting;
  AgentKindTally session_agent_counts;
};

}  // namespace varlith::workspace::model
