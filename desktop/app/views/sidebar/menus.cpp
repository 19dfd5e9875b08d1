/*
 * Keeps the state of the sidebar's popups and hovers in one Menus entity and builds the menus'
 * elements. A right press on a row records what the menu is for, notes which element had the keys
 * and moves them to a focus handle the popups share. An outside press or escape clears that record
 * and gives the keys back. Listeners hold the entity weakly and change it inside an update, asking
 * for a redraw when what is shown changes.
 */
#include "desktop/app/views/sidebar/menus.hpp"

#include "desktop/kit/popups.hpp"

namespace varlith::sidebar {

std::string_view popup_id(Popup which) {
  switch (which) {
    case Popup::account_menu: return "account-menu";
    case Popup::machine_menu: return "machine-menu";
    case Popup::window_menu: return "win-menu";
  }
  return "";
}

// The result tells whether the popup was open before the call, and callers use it to redraw only
// when something closed.
bool close_popup(Menus& m, Popup which) {
  switch (which) {
    case Popup::account_menu: return close_open(m.account_menu_open);
    case Popup::machine_menu: return close_open(m.machine_menu);
    case Popup::window_menu: return close_open(m.window_menu);
  }
  return false;
}

namespace {
// The keys go back to what had them, unless something else took them
// meanwhile.
void give_back_keys(Menus& m, ui::AppWindow& w) {
  // Keys that have moved on from the popup are left where they are. If nothing had them before the
  // popup, they are dropped rather than left on a closed menu.
  if (m.popup_focus && w.is_focused(*m.popup_focus)) {
    if (m.focus_before) w.focus(*m.focus_before);
    else w.blur();
  }
  // Forgotten in either case, so that a later popup cannot hand the keys to an element noted for
  // this one.
  m.focus_before.reset();
}
}  // namespace

ui::Element&& close_on_outside_press(ui::Element&& popup, const Menus& m, ui::WeakEntity<Menus> weak, Popup which) {
  if (m.popup_focus) popup.track_focus(*m.popup_focus);
  return std::move(popup)
      .on_mouse_down_out([weak, which](const ui::MouseEvent&, ui::EventContext& ecx) {
        weak.update(ecx.app, [&](Menus& menus, MenusCx& cx) {
          // A press outside a popup that is already closed must not touch the focus or the note of
          // where it was.
          if (!close_popup(menus, which)) return;
          give_back_keys(menus, ecx.window);
          cx.notify();
        });
      })
      .on_key_down([weak, which](const ui::KeyEvent& e, ui::EventContext& ecx) {
        if (e.key != "escape") return;
        ecx.stop_propagation();
        weak.update(ecx.app, [&](Menus& menus, MenusCx& cx) {
          if (close_popup(menus, which)) cx.notify();
          // Unlike the outside press, escape gives the keys back even when the popup was already
          // closed.
          give_back_keys(menus, ecx.window);
        });
      });
}

// Sets the state and asks for a redraw, no more: the keys are moved by on_right_press, and the
// other menus stay as they are. A second call replaces the machine.
void open_machine_menu(Menus& m, SavedTarget machine, MenusCx& cx) {
  m.machine_menu = std::move(machine);
  cx.notify();
}

void open_window_menu(Menus& m, WindowRowRef row, MenusCx& cx) {
  m.window_menu = std::move(row);
  cx.notify();
}

ui::Element popup_menu(std::string id, const Palette& p) {
  Hsla shade{0, 0, 0, 0.1f};
  return ui::div()
      .id(std::move(id))
      .flex_col()
      .min_w(ui::px(180))
      .p(ui::rems(0.25f))
      .rounded(6)
      .bg(color_of(p.background))
      .border(1, color_of(p.border))
      .shadow(ui::BoxShadow{color_of(shade), {0, 4}, 6, -1})
      .shadow(ui::BoxShadow{color_of(shade), {0, 2}, 4, -2})
      .deferred(1)
      .occlude();
}

ui::Element menu_item_owned(std::string id, std::string label, Hsla color, const Palette& p) {
  return ui::div()
      .id(std::move(id))
      .with([](ui::Style& s) {
        s.padding.top = s.padding.bottom = ui::rems(0.25f);
        s.padding.left = s.padding.right = ui::rems(0.5f);
      })
      .rounded(4)
      .text_size(ui::rems(0.75f))
      .text_color(color_of(color))
      .no_wrap()
      .hover([h = color_of(p.hover)](ui::Style& s) { s.background = h; })
      .cursor(ui::CursorShape::hand)
      .on_mouse(ui::PointerEvent::down, ui::Phase::bubble,
                [](const ui::MouseEvent& m, ui::EventContext& ecx) {
                  if (m.button == ui::MouseButton::left) ecx.stop_propagation();
                })
      .child(ui::text(std::move(label)));
}

// The label is copied, so the view needs to last only for this call.
ui::Element menu_item(std::string id, std::string_view label, Hsla color, const Palette& p) {
  return menu_item_owned(std::move(id), std::string(label), color, p);
}

// Padded like the menu items so that their texts line up, but with no id, hover or listener, as it
// cannot be chosen.
ui::Element menu_caption(std::string label, Hsla color) {
  return ui::div()
      .with([](ui::Style& s) {
        s.padding.top = s.padding.bottom = ui::rems(0.25f);
        s.padding.left = s.padding.right = ui::rems(0.5f);
      })
      .text_size(ui::rems(0.75f))
      .text_color(color_of(color))
      .no_wrap()
      .child(ui::text(std::move(label)));
}

namespace {
template <class F>
ui::Element&& on_right_press(ui::Element&& e, ui::WeakEntity<Menus> weak, F open) {
  return std::move(e).on_mouse(ui::PointerEvent::down, ui::Phase::bubble,
                               [weak, open = std::move(open)](const ui::MouseEvent& m, ui::EventContext& ecx) {
                                 if (m.button != ui::MouseButton::right) return;
                                 ecx.stop_propagation();
                                 weak.update(ecx.app, [&](Menus& menus, MenusCx& cx) {
                                   open(menus, cx);
                                   if (!menus.popup_focus) menus.popup_focus = ecx.app.focus_handle();
                                   // Noted only when the keys come from elsewhere. With a terminal
                                   // focused, a right press on row A notes the terminal; another
                                   // on row B, while the menu still has the keys, keeps that note.
                                   // Overwriting it would make the popup its own place to return
                                   // to.
                                   if (!ecx.window.is_focused(*menus.popup_focus))
                                     menus.focus_before = ecx.window.focused();
                                   ecx.window.focus(*menus.popup_focus);
                                 });
                               });
}
}  // namespace

ui::Element&& machine_menu_on_right_press(ui::Element&& e, ui::WeakEntity<Menus> weak, SavedTarget machine) {
  // The callback passes a copy of the machine at each press, so the same listener can open the
  // menu again.
  return on_right_press(std::move(e), std::move(weak),
                        [machine](Menus& m, MenusCx& cx) { open_machine_menu(m, machine, cx); });
}

ui::Element&& window_menu_on_right_press(ui::Element&& e, ui::WeakEntity<Menus> weak, WindowRowRef row) {
  return on_right_press(std::move(e), std::move(weak), [row](Menus& m, MenusCx& cx) { open_window_menu(m, row, cx); });
}

namespace {
// Leaving clears the record only if it still names the row left, so enter and leave may come in
// either order. Moving from A to B, if B's enter comes first, the record is B and A's leave
// changes nothing. Entering the recorded row again asks for no redraw.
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

void hover_session(Menus& m, const SessionRef& row, bool entered, MenusCx& cx) {
  hover_record(m.hovered_session, row, entered, cx);
}

ui::Element&& track_session_hover(ui::Element&& e, ui::WeakEntity<Menus> weak, SessionRef row) {
  return std::move(e).on_hover([weak, row](bool entered, ui::EventContext& ecx) {
    weak.update(ecx.app, [&](Menus& m, MenusCx& cx) { hover_session(m, row, entered, cx); });
  });
}

void hover_window_row(Menus& m, const WindowRowRef& row, bool entered, MenusCx& cx) {
  hover_record(m.hovered_window_row, row, entered, cx);
}

// Kept in a member apart from the hovered row, so an item and a row can be recorded as hovered at
// the same time.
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
