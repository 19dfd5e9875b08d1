#pragma once
// At start-up, for one machine that the saved tabs name: which sessions run
// there, and which a waiting restore would bring back.

#include <optional>
#include <string>
#include <unordered_set>

#include "desktop/core/connector.hpp"
#include "desktop/core/restore.hpp"
#include "desktop/core/state/tabs.hpp"

namespace varlith::core::flows {

struct LayoutRestore {
  state::SavedTarget machine;
  std::unordered_set<std::string> sessions;
  std::optional<PendingInfo> pending;
};

// Connect, sessions, version, restore, in that order; only the first two
// can fail the flow.
Task<Result<LayoutRestore>> restore_layout_flow(state::SavedTarget machine, Connector connector);

}  // namespace varlith::core::flows
