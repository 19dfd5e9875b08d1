#include "desktop/app/views/sidebar/menus.hpp"

#include "desktop/app/shell/popups.hpp"

namespace varlith::sidebar {

std::string_view popup_id(Popup which) {
  switch (which) {
    case Popup::account_menu: return "account-menu";
    case Popup::machine_menu: return "machine-menu";
    case Popup::window_menu: return "win-menu";
  }
  return "";
}

bool close_popup(Menus& m, Popup which) {
  switch (which) {
    case Popup::account_menu: return close_open(m.account_menu_open);
    case Popup::machine_menu: return close_open(m.machine_menu);
    case Popup::window_menu: return close_open(m.window_menu);
  }
  return false;
}

ui::Element&& close_on_outside_press(ui::Element&& popup, ui::WeakEntity<Menus> weak, Popup which) {
  return closed_by_outside_press(std::move(popup), std::move(weak), [which](Menus& m) { return close_popup(m, which); });
}

void open_machine_menu(Menus& m, SavedTarget machine, MenusCx& cx) {
  m.machine_menu = std::move(machine);
  cx.notify();
}

void open_window_menu(Menus& m, WindowRowRef row, MenusCx& cx) {
  m.window_menu = std::move(row);
  cx.notify();
}

namespace {
template <class F>
ui::Element&& on_right_press(ui::Element&& e, ui::WeakEntity<Menus> weak, F open) {
  return std::move(e).on_mouse(ui::PointerEvent::down, ui::Phase::bubble,
                               [weak, open = std::move(open)](const ui::MouseEvent& m, ui::EventContext& ecx) {
                                 if (m.button != ui::MouseButton::right) return;
                                 ecx.stop_propagation();
                                 weak.update(ecx.app, [&](Menus& menus, MenusCx& cx) { open(menus, cx); });
                               });
}
}  // namespace

ui::Element&& machine_menu_on_right_press(ui::Element&& e, ui::WeakEntity<Menus> weak, SavedTarget machine) {
  return on_right_press(std::move(e), std::move(weak),
                        [machine](Menus& m, MenusCx& cx) { open_machine_menu(m, machine, cx); });
}

ui::Element&& window_menu_on_right_press(ui::Element&& e, ui::WeakEntity<Menus> weak, WindowRowRef row) {
  return on_right_press(std::move(e), std::move(weak), [row](Menus& m, MenusCx& cx) { open_window_menu(m, row, cx); });
}

namespace {
template <class T>
void hover_record(std::optional<T>& member, const T& row, bool entered, MenusCx& cx) {
  if (entered) {
    if (member == row) return;
    member = row;
    cx.notify();
  } else if (member == row) {
    member.reset();
    cx.notify();
  }
}
}  // namespace

void hover_window_row(Menus& m, const WindowRowRef& row, bool entered, MenusCx& cx) {
  hover_record(m.hovered_window_row, row, entered, cx);
}

void hover_window_item(Menus& m, const WindowItemRef& item, bool entered, MenusCx& cx) {
  hover_record(m.hovered_window_item, item, entered, cx);
}

ui::Element&& track_window_row_hover(ui::Element&& e, ui::WeakEntity<Menus> weak, WindowRowRef row) {
  return std::move(e).on_hover([weak, row](bool entered, ui::EventContext& ecx) {
    weak.update(ecx.app, [&](Menus& m, MenusCx& cx) { hover_window_row(m, row, entered, cx); });
  });
}

ui::Element&& track_window_item_hover(ui::Element&& e, ui::WeakEntity<Menus> weak, WindowItemRef item) {
  return std::move(e).on_hover([weak, item](bool entered, ui::EventContext& ecx) {
    weak.update(ecx.app, [&](Menus& m, MenusCx& cx) { hover_window_item(m, item, entered, cx); });
  });
}

}  // namespace varlith::sidebar
