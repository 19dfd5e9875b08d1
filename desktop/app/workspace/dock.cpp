#include "desktop/app/workspace/dock.hpp"

#include <algorithm>

#include "desktop/app/shell/color.hpp"
#include "desktop/app/workspace/drawn.hpp"

namespace varlith::workspace {

void Dock::host(ui::App& app, const api::ItemArgs& args) {
  panels.clear();
  for (auto& make : api::panel_makers(app))
    if (auto panel = make(app, args)) panels.push_back(std::move(panel));
}

bool Dock::toggle() {
  open = !open;
  return open;
}

bool Dock::reveal() { return !std::exchange(open, true); }

void Dock::drag_to(float x) { width = std::min(std::max(x, 180.0f), 480.0f); }

std::optional<ui::Element> Dock::render(api::PanelPosition side, api::ItemContext& icx, const Palette& p) const {
  if (!open) return std::nullopt;
  ui::Element column =
      ui::div().id("sidebar").flex_col().w(ui::px(width)).shrink(0).h(ui::pct(100)).bg(color_of(p.sidebar));
  bool any = false;
  for (auto& panel : panels)
    if (panel->position() == side) {
      any = true;
      column.child(drawn_or_error([&] { return panel->render(icx, width); }, "sidebar", panel.get()));
    }
  if (!any) return std::nullopt;
  return column;
}

}  // namespace varlith::workspace
