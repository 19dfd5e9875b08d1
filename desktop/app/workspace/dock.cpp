/*
 * Keeps the panels and strips made for one window and draws them beside and below its tabs. host
 * fills both lists from the registered makers, and until it has run there is nothing to draw.
 * render builds the column for one side from the panels that sit there, while render_strips
 * gathers the strips that have something to show. Both work from the same open flag and width,
 * which toggle, reveal and drag_to change; none of these redraws or saves, so the caller does
 * that.
 */
#include "desktop/app/workspace/dock.hpp"

#include <algorithm>
#include <chrono>

#include "desktop/app/shell/color.hpp"
#include "desktop/app/workspace/drawn.hpp"

namespace varlith::workspace {

namespace {
// The right border a left panel draws on its own edge.
constexpr float kPanelBorder = 1;
}  // namespace

// The old panels are dropped before the new ones are made, and a maker may return null to have no
// panel in this window.
void Dock::host(ui::App& app, const api::ItemArgs& args) {
  panels.clear();
  for (auto& make : api::panel_makers(app))
    if (auto panel = make(app, args)) panels.push_back(std::move(panel));
  strips.clear();
  for (auto& make : api::strip_makers(app))
    if (auto strip = make(app, args)) strips.push_back(std::move(strip));
}

std::int64_t Dock::now_ms() const {
  if (wall_clock) return wall_clock();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool Dock::toggle() {
  open = !open;
  return open;
}

// The exchange opens the dock and hands back the former state, so an already open dock gives
// false.
bool Dock::reveal() { return !std::exchange(open, true); }

// The pointer's x serves as the width itself, so 100 gives 180 and 600 gives 480.
void Dock::drag_to(float x) { width = std::min(std::max(x, 180.0f), 480.0f); }

std::optional<ui::Element> Dock::render(api::PanelPosition side, api::ItemContext& icx, const Palette& p,
                                        const std::function<void(ui::Element&)>& listen_edge) const {
  if (!open) return std::nullopt;
  const bool left = side == api::PanelPosition::left;
  ui::Element column = ui::div()
                           .id(left ? "dock-left" : "dock-right")
                           .flex_col()
                           .w(ui::px(width))
                           .shrink(0)
                           .h(ui::pct(100))
                           .bg(color_of(p.sidebar));
  // Stays false when no panel sits on this side, and the column is then thrown away so that no
  // empty strip of background takes up room.
  bool any = false;
  for (auto& panel : panels)
    if (panel->position() == side) {
      any = true;
      column.child(drawn_or_error([&] { return panel->render(icx, width); }, "sidebar", panel.get()));
    }
  if (!any) return std::nullopt;
  // Drawn over the panels' right border, so that it takes the press there:
  // 3 px beyond the border as an inset counts from inside it, and above the
  // pane area, which lies under its outer half and would take those presses.
  if (left) {
    ui::Element edge = ui::div()
                           .id("sidebar-edge")
                           .absolute()
                           .top(ui::px(0))
                           .right(ui::px(-3 + kPanelBorder))
                           .w(ui::px(6))
                           .h(ui::pct(100))
                           .cursor(ui::CursorShape::resize_horizontal)
                           .hover([a = color_of(p.accent)](ui::Style& s) { s.background = a; })
                           .deferred();
    // Without a listener the edge is still drawn but starts no drag.
    if (listen_edge) listen_edge(edge);
    column.child(std::move(edge));
  }
  return column;
}

bool Dock::holds_note() const {
  return std::any_of(panels.begin(), panels.end(), [](const api::PanelHandle& p) { return p->holds_note(); });
}

std::vector<ui::Element> Dock::render_strips(api::ItemContext& icx, float window_width) const {
  std::vector<ui::Element> out;
  for (auto& strip : strips)
    if (auto e = strip->render(icx, window_width, shown_width())) out.push_back(std::move(*e));
  return out;
}

}  // namespace varlith::workspace
