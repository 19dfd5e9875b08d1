#pragma once
// What a click on a subagent's row of the sidebar's agent tree does: its
// window comes to the front and, where the machine's kelm serves subagent
// conversations, the view showing the session shows this one's.

#include <cstdint>
#include <string>

#include "desktop/app/workspace/workspace.hpp"

namespace varlith::workspace {

void subagent_row_clicked(Workspace& ws, const SavedTarget& machine, const std::string& session, std::int64_t window,
                          const std::string& lead, const std::string& id, const std::string& description, Cx& cx);

}  // namespace varlith::workspace
