#pragma once
// An agent row dragged over the window rows: which row would take it, the
// pane there that would become its coordinator, and the tip that says
// whether it may. The state lives in the sidebar's Menus; the drop hands
// what it took to the host, which adopts.

#include <optional>
#include <string>

#include "desktop/app/model/adoption.hpp"
#include "desktop/app/model/dragged_rows.hpp"
#include "desktop/app/views/sidebar/menus.hpp"
#include "desktop/app/views/sidebar/role_field.hpp"

namespace varlith::sidebar {

// A pointer move of the drag, for the row with these bounds in a sidebar
// with these; whether the sidebar was redrawn. Moves within the row that
// already is the target do nothing at all; leaving a row clears only that
// row's state.
bool adopt_drag_moved(Menus& m, const AgentTree& tree, const WindowRowRef& row, ui::Rect bounds, ui::Rect sidebar,
                      ui::Point at, const DraggedAgentRow& dragged, MenusCx& cx);
// The drag state cleared, and the pane it had chosen in this row.
std::optional<std::string> take_adopt_drop(Menus& m, const WindowRowRef& row, MenusCx& cx);
// The row hears the drag's moves and its drop.
void listen_adopt_drags(ui::Element& row, ui::WeakEntity<Menus> weak, HostRunner run, WindowRowRef ref);
// "Drop here", or "Can't drop", over the row under the drag.
ui::Element drop_target_overlay(bool allowed, const Palette& p);
// The tip beside the sidebar, at the height of the row under the drag.
ui::Element drop_tip_beside(const DropTip& tip, const Palette& p);

}  // namespace varlith::sidebar
