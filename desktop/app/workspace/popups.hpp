#pragma once
// The window's pop-ups as a press outside them closes them, the right-press
// menus of the sidebar's machines and window rows, and the hover records
// of its window rows and items.

#include <cstdint>
#include <string_view>

#include "desktop/app/workspace/workspace.hpp"

namespace varlith::workspace {

enum class Popup : std::uint8_t { account_menu, machine_menu, window_menu, tab_list, status_pop, window_list };
// "account-menu", "machine-menu", "win-menu", "tab-list", "status-pop", "win-list".
std::string_view popup_id(Popup which);
// Closes the pop-up; whether it was open.
bool close_popup(Workspace& ws, Popup which);
// A press of any button outside the element (capture phase) closes the
// pop-up; the press goes on to what lies under the pointer.
ui::Element&& close_on_outside_press(ui::Element&& popup, ui::WeakEntity<Workspace> weak, Popup which);

// The right-press menus: the menu of a machine (this one or another), of a
// window row (replacing one open for another row).
void open_machine_menu(Workspace& ws, SavedTarget machine, Cx& cx);
void open_window_menu(Workspace& ws, WindowRowRef row, Cx& cx);
// A right press on the element opens the menu and goes no further.
ui::Element&& machine_menu_on_right_press(ui::Element&& e, ui::WeakEntity<Workspace> weak, SavedTarget machine);
ui::Element&& window_menu_on_right_press(ui::Element&& e, ui::WeakEntity<Workspace> weak, WindowRowRef row);

// Entering records the row; leaving clears it only when it still names it.
void hover_window_row(Workspace& ws, const WindowRowRef& row, bool entered, Cx& cx);
void hover_window_item(Workspace& ws, const WindowItemRef& item, bool entered, Cx& cx);
ui::Element&& track_window_row_hover(ui::Element&& e, ui::WeakEntity<Workspace> weak, WindowRowRef row);
ui::Element&& track_window_item_hover(ui::Element&& e, ui::WeakEntity<Workspace> weak, WindowItemRef item);

}  // namespace varlith::workspace
