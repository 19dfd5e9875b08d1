#pragma once
// A pop-up as a press outside it closes it, for whichever entity holds the
// pop-up's state: the workspace's own pop-ups and those of the views.

#include <optional>
#include <utility>

#include "desktop/ui/core/app.hpp"
#include "desktop/ui/core/element.hpp"

namespace varlith {

// A press of any button outside the element (capture phase) runs close(state)
// on the entity, which redraws when it closed something; the press goes on
// to what lies under the pointer.
template <class T, class Close>
ui::Element&& closed_by_outside_press(ui::Element&& popup, ui::WeakEntity<T> weak, Close close) {
  return std::move(popup).on_mouse_down_out([weak, close](const ui::MouseEvent&, ui::EventContext& ecx) {
    weak.update(ecx.app, [&](T& state, ui::Context<T>& cx) {
      if (close(state)) cx.notify();
    });
  });
}

// An open flag or record closed; whether it was open.
inline bool close_open(bool& open) { return std::exchange(open, false); }
template <class T>
bool close_open(std::optional<T>& open) {
  bool was = open.has_value();
  open.reset();
  return was;
}

}  // namespace varlith
