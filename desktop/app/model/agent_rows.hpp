#pragma once
// The coding agents each machine's kelm reports, one row per pane.

#include <map>
#include <string>
#include <vector>

#include "desktop/core/records/agents.hpp"
#include "desktop/core/state/tabs.hpp"

namespace varlith::workspace::model {

struct AgentRows {
  std::map<varlith::core::state::SavedTarget, std::vector<varlith::core::agents::AgentPane>> agent_rows;
};

// The agents of one machine as a graph tab of another machine and the
// all-agents list take them: the rows copied, each pane's display name.
struct MachineAgents {
  std::string slug, name;
  bool online = false;
  std::vector<varlith::core::agents::AgentPane> panes;
  std::map<std::string, std::string> labels;  // pane id to display name
  bool operator==(const MachineAgents&) const = default;
};

}  // namespace varlith::workspace::model
