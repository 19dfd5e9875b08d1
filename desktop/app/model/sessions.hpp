#pragma once
// This machine's multiplexer sessions, and the window rows of each
// (machine, session) the sidebar reads.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "desktop/core/records/mux.hpp"
#include "desktop/core/state/tabs.hpp"

namespace varlith::workspace::model {

struct Sessions {
  std::vector<varlith::core::mux::SessionInfo> local_sessions;
  std::map<std::pair<varlith::core::state::SavedTarget, std::string>, std::vector<varlith::core::mux::WindowInfo>>
      session_windows;
};

}  // namespace varlith::workspace::model
