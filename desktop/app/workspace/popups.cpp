#include "desktop/app/workspace/popups.hpp"

namespace varlith::workspace {

std::string_view popup_id(Popup which) {
  switch (which) {
    case Popup::account_menu: return "account-menu";
    case Popup::machine_menu: return "machine-menu";
    case Popup::window_menu: return "win-menu";
    case Popup::tab_list: return "tab-list";
    case Popup::status_pop: return "status-pop";
    case Popup::window_list: return "win-list";
  }
  return "";
}

namespace {
bool clear_flag(bool& open) {
  bool was = open;
  open = false;
  return was;
}
template <class T>
bool clear_optional(std::optional<T>& open) {
  bool was = open.has_value();
  open.reset();
  return was;
}
}  // namespace

bool close_popup(Workspace& ws, Popup which) {
  switch (which) {
    case Popup::account_menu: return clear_flag(ws.account_menu_open);
    case Popup::machine_menu: return clear_optional(ws.machine_menu);
    case Popup::window_menu: return clear_optional(ws.window_menu);
    case Popup::tab_list: return clear_flag(ws.tab_list_open);
    case Popup::status_pop: return clear_flag(ws.status_popup_open);
    case Popup::window_list: return clear_flag(ws.window_list_open);
  }
  return false;
}

ui::Element&& close_on_outside_press(ui::Element&& popup, ui::WeakEntity<Workspace> weak, Popup which) {
  // Never stops the press: the control under the pointer still gets it.
  return std::move(popup).on_mouse_down_out([weak, which](const ui::MouseEvent&, ui::EventContext& ecx) {
    weak.update(ecx.app, [which](Workspace& w, Cx& cx) {
      if (close_popup(w, which)) cx.notify();
    });
  });
}

void open_machine_menu(Workspace& ws, SavedTarget machine, Cx& cx) {
  ws.machine_menu = std::move(machine);
  cx.notify();
}

void open_window_menu(Workspace& ws, WindowRowRef row, Cx& cx) {
  ws.window_menu = std::move(row);
  cx.notify();
}

namespace {
template <class F>
ui::Element&& on_right_press(ui::Element&& e, ui::WeakEntity<Workspace> weak, F open) {
  return std::move(e).on_mouse(ui::PointerEvent::down, ui::Phase::bubble,
                               [weak, open = std::move(open)](const ui::MouseEvent& m, ui::EventContext& ecx) {
                                 if (m.button != ui::MouseButton::right) return;
                                 ecx.stop_propagation();
                                 weak.update(ecx.app, [&](Workspace& w, Cx& cx) { open(w, cx); });
                               });
}
}  // namespace

ui::Element&& machine_menu_on_right_press(ui::Element&& e, ui::WeakEntity<Workspace> weak, SavedTarget machine) {
  return on_right_press(std::move(e), std::move(weak),
                        [machine](Workspace& w, Cx& cx) { open_machine_menu(w, machine, cx); });
}

ui::Element&& window_menu_on_right_press(ui::Element&& e, ui::WeakEntity<Workspace> weak, WindowRowRef row) {
  return on_right_press(std::move(e), std::move(weak), [row](Workspace& w, Cx& cx) { open_window_menu(w, row, cx); });
}

namespace {
template <class T>
void hover_record(std::optional<T>& member, const T& row, bool entered, Cx& cx) {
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

void hover_window_row(Workspace& ws, const WindowRowRef& row, bool entered, Cx& cx) {
  hover_record(ws.hovered_window_row, row, entered, cx);
}

void hover_window_item(Workspace& ws, const WindowItemRef& item, bool entered, Cx& cx) {
  hover_record(ws.hovered_window_item, item, entered, cx);
}

ui::Element&& track_window_row_hover(ui::Element&& e, ui::WeakEntity<Workspace> weak, WindowRowRef row) {
  return std::move(e).on_hover([weak, row](bool entered, ui::EventContext& ecx) {
    weak.update(ecx.app, [&](Workspace& w, Cx& cx) { hover_window_row(w, row, entered, cx); });
  });
}

ui::Element&& track_window_item_hover(ui::Element&& e, ui::WeakEntity<Workspace> weak, WindowItemRef item) {
  return std::move(e).on_hover([weak, item](bool entered, ui::EventContext& ecx) {
    weak.update(ecx.app, [&](Workspace& w, Cx& cx) { hover_window_item(w, item, entered, cx); });
  });
}

}  // namespace varlith::workspace
