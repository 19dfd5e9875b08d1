#pragma once
// The coding agents each machine's kelm reports, one row per pane.

#include <map>
#include <vector>

#include "desktop/core/records/agents.hpp"
#include "desktop/core/state/tabs.hpp"

namespace varlith::workspace::model {

struct AgentRows {
  std::map<varlith::core::state::SavedTarget, std::vector<varlith::core::agents::AgentPane>> agent_rows;
};

}  // namespace varlith::workspace::model
