#pragma once
// The pane rows of the active tab's views and the pane sizes of this
// machine's tmux windows, remembered in desktop/layouts.json and put back.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "desktop/app/workspace/panes.hpp"
#include "desktop/core/tmux.hpp"

namespace varlith::workspace {

std::map<std::uint32_t, AppliedLayout>& applied_layouts(PaneGroup& group);

namespace layout_choice_kind {
struct Keep {
  bool operator==(const Keep&) const = default;
};
struct Save {
  varlith::core::Saved saved;
  bool operator==(const Save&) const = default;
};
struct Restore {
  std::string layout;
  bool operator==(const Restore&) const = default;
};
}  // namespace layout_choice_kind
using LayoutChoice = std::variant<layout_choice_kind::Keep, layout_choice_kind::Save, layout_choice_kind::Restore>;
LayoutChoice layout_choice(const std::optional<AppliedLayout>& applied, const varlith::core::TmuxWindowState& state,
                           const std::optional<varlith::core::Saved>& saved);
bool steady_window(const varlith::core::TmuxWindowState& s, std::uint16_t cols, std::uint16_t rows);

// What may reach select-layout: a window id "@N" and a layout of at most
// 8 KiB in tmux's own form, checksum included (tmux 3.3a's server dies on
// some other forms).
bool sendable_layout(std::string_view window_id, std::string_view layout);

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
