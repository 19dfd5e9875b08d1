/*
 * Draws a machine's memory figures and its swap history. The level picks one colour, which the
 * text and the chart's line share, and the chart is a closure that a canvas runs with its final
 * rectangle.
 */
#include "desktop/app/views/status/memory.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "desktop/app/views/status/texts.hpp"
#include "desktop/ui/render/path.hpp"

namespace varlith::status {

using ui::px;
using ui::rems;

std::string memory_chips_text(const MemoryStatus& s) {
  std::vector<std::string> parts;
  if (s.mem_percent) parts.push_back("mem " + percent_text(*s.mem_percent));
  // A swap figure wins over the no_swap flag; with neither, swap is not mentioned at all.
  if (s.swap_percent) parts.push_back("swap " + percent_text(*s.swap_percent));
  else if (s.no_swap) parts.push_back("no swap");
  return fmt::format("{}", fmt::join(parts, " · "));
}

Hsla memory_level_color(const MemoryStatus& s, const Palette& p) {
  // An empty level equals neither value, so an unknown level gets the same faint colour as Ok.
  if (s.level == MemoryLevel::Warn) return p.attention;
  if (s.level == MemoryLevel::Critical) return p.error_text;
  return p.faint_text;
}

ui::Element memory_status_chips(const MemoryStatus& s, const Palette& p, const std::string& prefix) {
  ui::Color level = color_of(memory_level_color(s, p));
  return ui::div()
      .flex_row()
      .items(ui::Align::center)
      .gap(8)
      .child(ui::text(memory_chips_text(s)).text_size(rems(0.75f)).text_color(level).no_wrap())
      .child(ui::canvas({}, paint_memory_chart(s.swap_points, color_of(p.border), level))
                 .id(prefix + "-chart")
                 .size(px(72), px(16))
                 .grow(0)
                 .shrink(0));
}

std::function<void(const ui::Rect&, ui::PaintContext&)> paint_memory_chart(std::vector<ChartPoint> points,
                                                                           ui::Color guide, ui::Color line) {
  // The closure owns its points, since it paints after the status it was built from may be gone.
  return [points = std::move(points), guide, line](const ui::Rect& b, ui::PaintContext& cx) {
    float x0 = b.x, y0 = b.y, w = b.w, h = b.h;
    // On a canvas placed between pixel rows the guide keeps to one whole
    // row, the one it falls on when the canvas sits on the grid.
    float g = std::floor(y0 + (h - 1) - 0.75f * (h - 2) - 0.5f) + 0.5f;
    // On a canvas 16 high at y 0 the guide sits at floor(15 - 10.5 - 0.5) + 0.5 = 4.5, the middle
    // of a row, so its 1 px stroke covers that row alone.
    ui::Path guide_path;
    guide_path.move_to({x0, g});
    guide_path.line_to({x0 + w, g});
    ui::stroke_path(cx.scene, guide_path, {1, {2, 2}}, guide);

    ui::Path swap;
    bool any = false, open = false;
    for (const ChartPoint& pt : points) {
      // A figure that is not a number leaves a gap, as a missing one does.
      if (!pt.swap || std::isnan(*pt.swap) || std::isnan(pt.x)) {
        // The next point with a figure then starts a new stretch with move_to, so no line bridges
        // the gap.
        open = false;
        continue;
      }
      // The line keeps 1 px off the top and bottom: at height 16, swap 0 lies at 15, 50 at 8 and
      // 100 at 1. Clamping holds stray values inside the canvas; it would let a NaN through, hence
      // the test before it.
      ui::Point v{x0 + w * std::clamp(pt.x, 0.0f, 1.0f), y0 + (h - 1) - std::clamp(*pt.swap, 0.0f, 100.0f) / 100 * (h - 2)};
      if (open) swap.line_to(v);
      else swap.move_to(v);
      open = any = true;
    }
    if (any) ui::stroke_path(cx.scene, swap, {1.5f, {}}, line);
  };
}

}  // namespace varlith::status
