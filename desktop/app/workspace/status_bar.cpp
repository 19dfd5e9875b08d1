/*
 * Makes a window's status pieces from the registered makers and lays them out as one row of fixed
 * height. host fills the list that tab changes and render walk, so before it has run nobody hears
 * and the row has no pieces.
 */
#include "desktop/app/workspace/status_bar.hpp"

#include "desktop/app/shell/color.hpp"
#include "desktop/app/workspace/drawn.hpp"

namespace varlith::workspace {

using ui::px;

void StatusBar::host(ui::App& app, const api::ItemArgs& args) {
  // A maker may give nothing, which is left out here so that the other methods can call each piece
  // unchecked.
  items_.clear();
  for (auto& make : api::status_item_makers(app))
    if (auto item = make(app, args)) items_.push_back(std::move(item));
}

void StatusBar::active_item_changed(const api::ActiveItem& active) const {
  for (auto& item : items_) item->active_item_changed(active);
}

ui::Element StatusBar::render(api::ItemContext& icx, const Palette& p) const {
  ui::Element bar = ui::div()
                        .id("status")
                        .flex_row()
                        .items(ui::Align::center)
                        .w(ui::pct(100))
                        .h(px(26))
                        .grow(0)
                        .shrink(0)
                        .gap(16)
                        .bg(color_of(p.sidebar))
                        .text_size(px(11))
                        .with([&](ui::Style& s) {
                          s.padding = {px(0), px(8), px(0), px(8)};
                          s.border.top = 1;
                          s.border_color = color_of(p.border);
                        });
  // Two passes over one list keep the registered order within each side; the growing spacer put in
  // before the second pushes the right side to the far end.
  for (auto side : {api::StatusSide::left, api::StatusSide::right}) {
    if (side == api::StatusSide::right) bar.child(ui::div().grow());
    for (auto& item : items_)
      if (item->side() == side)
        if (auto e = drawn_or_error([&] { return item->render(icx); }, "status", item.get())) bar.child(std::move(*e));
  }
  for (auto& item : items_)
    if (auto e = drawn_or_error([&] { return item->popup(icx); }, "status-popup", item.get())) bar.child(std::move(*e));
  return bar;
}

}  // namespace varlith::workspace
