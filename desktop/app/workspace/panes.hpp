#pragma once
// The pane area of a terminal tab: its split tree drawn as panes and
// dividers with the three overlays, the pointer drags (dividers, the
// sidebar edge, tab tear-off), drops of sidebar rows onto panes, the chat
// slot of a view, and the sub-view bar.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "desktop/app/model/dragged_rows.hpp"
#include "desktop/app/workspace/pane_drags.hpp"
#include "desktop/app/shell/palette.hpp"
#include "desktop/app/workspace/frame.hpp"
#include "desktop/app/workspace/workspace.hpp"

namespace varlith::workspace {

// What the sidebar's rows carry when one is dragged over the pane area:
// DraggedWindowRow and DraggedAgentRow (desktop/app/model/dragged_rows.hpp).

// The pane area's drag and layouts (pane_drags.hpp).
inline PaneState& panes_of(PaneGroup& group) { return group.drags; }

// "divider-{tab}-{path}-{i}", the path written "[]", "[1]", "[1, 0]".
std::string divider_id(std::size_t tab, const std::vector<std::uint64_t>& path, std::size_t i);

void focus_pressed_view(PaneGroup& group, std::uint32_t view, Cx& cx);
void start_divider_drag(PaneGroup& group, std::size_t tab, std::vector<std::uint64_t> path, std::vector<float> ratios,
                        std::size_t i, bool row, ui::Point p);
void start_sidebar_drag(PaneGroup& group);
// A move over the window; without the left button held the drag ends.
void drag_step(Workspace& ws, ui::Point p, bool left_held, Cx& cx);
void end_drag(Workspace& ws, Cx& cx);
// The new ratios of a divider move, none when the move changes nothing.
std::optional<std::vector<float>> dragged_ratios(const std::vector<float>& copy, std::size_t divider, float delta);

// Where a torn-off tab goes: the bounds of its new window on the display.
ui::Rect torn_off_bounds(ui::Rect window, std::optional<ui::Rect> display, ui::Point drop);
// A left release outside the window at a window position: moves the
// pressed tab to the main window under the drop point, or to a new one.
void tear_off_tab(Workspace& ws, ui::Point release, bool framework_drag, Cx& cx);

// ---- Drops

// update_drop_hint and drop_on_pane for the rows of the sidebar.
void drop_row_on_pane(Workspace& ws, std::uint32_t view, const DraggedWindowRow& row, Cx& cx);
void drop_row_on_pane(Workspace& ws, std::uint32_t view, const DraggedAgentRow& row, Cx& cx);

// ---- Render

ui::Element render_pane_area(Workspace& ws, ui::WeakEntity<Workspace> weak, std::size_t tab, const SplitNode& node,
                             const std::vector<std::uint64_t>& path, ui::AppWindow& window, const Palette& p);
ui::Element render_sub_view_bar(Workspace& ws, ui::WeakEntity<Workspace> weak, const TabView& v, const Palette& p,
                                ui::AppWindow& window);
ui::Element tab_view_element(const Tab& tab, ui::AppWindow& window, api::Services* services = nullptr);
ui::Element dim_overlay(ui::Element pane, const Palette& p);
ui::Element focus_flash_overlay(ui::Element pane, const Palette& p);
ui::Element drop_zone_overlay(ui::Element pane, const Palette& p, std::uint8_t zone);
struct SegmentColors {
  Hsla hover, active_bg, active_text, inactive_text;
};
ui::Element segment_button(std::string_view prefix, std::uint32_t view, std::string label, bool active,
                           const SegmentColors& colors);

// The root's drag listeners: moves, releases in and outside the window.
void listen_drags(ui::Element& root, ui::WeakEntity<Workspace> weak);
// Once a drag started, the moves and the release wherever the pointer goes
// (past the window's edge too) are the drag's.
void capture_drag(ui::AppWindow& window, ui::WeakEntity<Workspace> weak);
// The press on the sidebar's edge that starts its drag.
void listen_sidebar_edge(ui::Element& edge, ui::WeakEntity<Workspace> weak);

}  // namespace varlith::workspace
