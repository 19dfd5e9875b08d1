#pragma once
// The pane rows of the active tab's views and the pane sizes of this
// machine's tmux windows, remembered in desktop/layouts.json and put back.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "desktop/app/machine/layouts.hpp"
#include "desktop/app/workspace/panes.hpp"
#include "desktop/core/tmux.hpp"

namespace varlith::workspace {

std::map<std::uint32_t, AppliedLayout>& applied_layouts(PaneGroup& group);

struct PaneRowsAnswer {
  std::vector<varlith::core::mux::PaneRow> rows;
  bool zoomed = false;
};
void apply_local_pane_rows(Workspace& ws, std::uint32_t view, bool allowed, varlith::core::Result<PaneRowsAnswer> r,
                           Cx& cx);
struct RemotePaneRows {
  varlith::core::version::Version version;
  PaneRowsAnswer panes;
};
void apply_remote_pane_rows(Workspace& ws, const SavedTarget& machine, std::uint32_t view,
                            varlith::core::Result<RemotePaneRows> r, Cx& cx);
void apply_window_layout(Workspace& ws, const std::string& session, std::uint32_t view, std::uint16_t cols,
                         std::uint16_t rows, varlith::core::Result<varlith::core::TmuxWindowState> r, Cx& cx);
void apply_restored_layout(Workspace& ws, const std::string& session, std::uint32_t view,
                           varlith::core::Result<varlith::core::TmuxWindowState> r, Cx& cx);
// Every 3 s: the window of each local view of the active tab read, off
// while "keepPaneSizes" is among the disabled features.
void poll_local_window_layouts(Workspace& ws, Cx& cx);

}  // namespace varlith::workspace
