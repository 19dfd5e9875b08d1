#pragma once
// What the view's drawing files share: a click that reaches the view while
// it lives (with whether Control was held), and a colour made fainter.

#include "desktop/app/views/docs/docs_view.hpp"

namespace varlith::docs::internal {

template <class F>
ui::MouseListener on_view(const DocsViewEntity& view, F f) {
  return [w = view.downgrade(), f](const ui::MouseEvent& e, ui::EventContext& ecx) {
    bool ctrl = (e.mods & ui::mod_control) != 0;
    w.update(ecx.app, [&](DocsView& v, Cx& cx) { f(v, ctrl, cx); });
  };
}

inline ui::Color faded(ui::Color c, float by) {
  c.a *= by;
  return c;
}

}  // namespace varlith::docs::internal
