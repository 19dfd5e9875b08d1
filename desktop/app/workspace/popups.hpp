#pragma once
// The workspace's own pop-ups as a press outside them closes them: the tab
// list and a pane header's window list (the sidebar's menus and the status
// bar's pop-up are their views' own).

#include <cstdint>
#include <string_view>

#include "desktop/app/workspace/workspace.hpp"

namespace varlith::workspace {

enum class Popup : std::uint8_t { tab_list, window_list };
// Closes the pop-up; whether it was open.
bool close_popup(PaneGroup& group, Popup which);
// A press of any button outside the element (capture phase) closes the
// pop-up; the press goes on to what lies under the pointer.
ui::Element&& close_on_outside_press(ui::Element&& popup, ui::WeakEntity<Workspace> weak, Popup which);

}  // namespace varlith::workspace
