#pragma once
// What a sidebar row carries while it is dragged: the pane area opens what
// it names where it is dropped.

#include <cstdint>
#include <string>

#include "desktop/core/state/tabs.hpp"

namespace varlith {

// A window's row whose window has no agent leading it.
struct DraggedWindowRow {
  core::state::SavedTarget machine;
  std::string session;
  std::int64_t index = 0;
};
// A window's row by the agent that leads it.
struct DraggedAgentRow {
  core::state::SavedTarget machine;
  std::string session;
  std::int64_t index = 0;
  std::string pane;
  // The agent's display name, as the row showed it.
  std::string label;
};

}  // namespace varlith
