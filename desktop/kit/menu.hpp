#pragma once
// Pop-ups: the popover box and the menu, drawn in the deferred layer,
// anchored to their control, closed by a press outside them (which still
// reaches the control it lands on); a press on a row never reaches what
// lies behind the menu.

#include "desktop/kit/controls.hpp"

namespace kit {

// A panel with a border and a shadow, above the frame and occluding.
ui::Element popover(ui::App& app, std::string id);

struct MenuItem {
  std::string id, label;
  bool disabled = false;
  bool separator = false;  // a line; id and label unused
};

// What a menu keeps between frames: whether it is open and the row the
// keys moved to. The view that owns the menu holds it.
struct MenuState {
  bool open = false;
  int highlight = -1;
};

struct MenuOptions {
  std::string id;
  std::vector<MenuItem> items;
  ui::Rect anchor;  // the control it hangs from, in window coordinates
  ui::FocusHandle focus;  // given to the menu while it is open, for its keys
  std::function<void(const std::string& id, ui::EventContext&)> on_pick;
  std::function<void(ui::EventContext&)> on_close;  // an outside press or Escape
};

// The open menu (nothing when closed): arrows move, Enter picks, Escape
// closes.
ui::Element menu(ui::App& app, MenuState& state, const MenuOptions& o);

}  // namespace kit
