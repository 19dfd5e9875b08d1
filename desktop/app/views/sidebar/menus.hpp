#pragma once
// The sidebar's own pop-ups and hover records: the account menu, the
// right-press menus of its machines and window rows, and the rows and items
// under the pointer. They live in the sidebar's entity, never in the
// workspace's.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/kit/keyed_rows.hpp"
#include "desktop/app/shell/palette.hpp"
#include "desktop/core/state/tabs.hpp"
#include "desktop/ui/core/app.hpp"
#include "desktop/ui/core/element.hpp"

namespace varlith::sidebar {

using varlith::core::state::SavedTarget;

// A window of a machine's session, as the sidebar's rows name it; and a
// window item of the sidebar by its name.
struct WindowRowRef {
  SavedTarget machine;
  std::string session;
  std::int64_t index = 0;
  bool operator==(const WindowRowRef&) const = default;
};
struct WindowItemRef {
  SavedTarget machine;
  std::string name;
  bool operator==(const WindowItemRef&) const = default;
};

// A session of a machine, as the hovered session row names it.
struct SessionRef {
  SavedTarget machine;
  std::string session;
  bool operator==(const SessionRef&) const = default;
};

// While an agent row is dragged over a window row: the row, the pane that
// would take the dragged agent as its worker (none when no agent leads the
// window), and the tip that says whether it may.
struct DropTarget {
  WindowRowRef row;
  std::optional<std::string> pane;
  bool operator==(const DropTarget&) const = default;
};
struct DropTip {
  std::shared_ptr<const std::string> text;
  bool allowed = false;
  // What the tip stands beside, in the window: the sidebar across, the
  // row down. Past the sidebar's edge it covers none of the rows the agent
  // may be dropped on.
  ui::Rect beside;
};

struct RoleField;
struct RowsMemo;
struct SidebarListing;
// A redraw scheduled for when an update chip's outcome expires.
struct UpgradeRefresh {
  std::shared_ptr<void> timer;
  std::chrono::steady_clock::time_point due;
};

struct Menus {
  bool account_menu_open = false;
  std::optional<SavedTarget> machine_menu;
  std::optional<WindowRowRef> window_menu, hovered_window_row;
  std::optional<WindowItemRef> hovered_window_item;
  // The agent tree's folds: open flag by fold key, kept for the window
  // only; a key not here takes its group's default.
  std::map<std::string, bool> tree_folds;
  std::optional<SessionRef> hovered_session;
  // The one open role field (role_field.hpp).
  std::shared_ptr<RoleField> role_field;
  // The one drag state of an agent row over the window rows (adopt_drag.hpp).
  std::optional<WindowRowRef> drop_hover;
  std::optional<DropTarget> drop_target;
  std::optional<DropTip> drop_tip;
  // The one redraw scheduled while an update chip shows an outcome that
  // will expire; none when none is pending.
  std::shared_ptr<UpgradeRefresh> upgrade_refresh = std::make_shared<UpgradeRefresh>();
  // The list of the sidebar's rows: the heights of those laid out and where
  // the view stands, kept from frame to frame.
  std::shared_ptr<KeyedRows> rows = std::make_shared<KeyedRows>(28.f);
  // What the frames gathered of the agent rows, kept while the rows stay
  // the same (sidebar.cpp): none until the first frame.
  std::shared_ptr<std::shared_ptr<const RowsMemo>> rows_memo = std::make_shared<std::shared_ptr<const RowsMemo>>();
  // The rows of the list as last listed (sidebar.cpp), kept while what
  // decides them stays the same: none until the first frame.
  std::shared_ptr<std::shared_ptr<SidebarListing>> listing = std::make_shared<std::shared_ptr<SidebarListing>>();
  // An open right-press menu holds the keys, for its Escape, as the kit's
  // menus do; what had them before gets them back when it closes.
  std::optional<ui::FocusHandle> popup_focus, focus_before;
};
using MenusCx = ui::Context<Menus>;

enum class Popup : std::uint8_t { account_menu, machine_menu, window_menu };
// "account-menu", "machine-menu", "win-menu".
std::string_view popup_id(Popup which);
// Closes the pop-up; whether it was open.
bool close_popup(Menus& m, Popup which);
// A press outside the element closes the pop-up and goes on; Escape, while
// the pop-up holds the keys, closes it too.
ui::Element&& close_on_outside_press(ui::Element&& popup, const Menus& m, ui::WeakEntity<Menus> weak, Popup which);

// The right-press menus: the menu of a machine (this one or another), of a
// window row (replacing one open for another row).
void open_machine_menu(Menus& m, SavedTarget machine, MenusCx& cx);
void open_window_menu(Menus& m, WindowRowRef row, MenusCx& cx);
// A right press on the element opens the menu and goes no further.
ui::Element&& machine_menu_on_right_press(ui::Element&& e, ui::WeakEntity<Menus> weak, SavedTarget machine);
ui::Element&& window_menu_on_right_press(ui::Element&& e, ui::WeakEntity<Menus> weak, WindowRowRef row);

// The pop-up menus' builders: the menu's box (drawn over the rest, taking
// the presses that land on it), a clickable row (the caller attaches the
// click; a left press goes no further) and a caption row.
ui::Element popup_menu(std::string id, const Palette& p);
ui::Element menu_item(std::string id, std::string_view label, Hsla color, const Palette& p);
ui::Element menu_item_owned(std::string id, std::string label, Hsla color, const Palette& p);
ui::Element menu_caption(std::string label, Hsla color);

// Entering records the row; leaving clears it only when it still names it.
void hover_session(Menus& m, const SessionRef& row, bool entered, MenusCx& cx);
ui::Element&& track_session_hover(ui::Element&& e, ui::WeakEntity<Menus> weak, SessionRef row);
void hover_window_row(Menus& m, const WindowRowRef& row, bool entered, MenusCx& cx);
void hover_window_item(Menus& m, const WindowItemRef& item, bool entered, MenusCx& cx);
ui::Element&& track_window_row_hover(ui::Element&& e, ui::WeakEntity<Menus> weak, WindowRowRef row);
ui::Element&& track_window_item_hover(ui::Element&& e, ui::WeakEntity<Menus> weak, WindowItemRef item);

}  // namespace varlith::sidebar
