/*
 * Lays out an area chart for a given size, paints its series, and builds a paint step for loose
 * line segments. chart_geometry runs first, and its one result feeds both the canvas closure and
 * the label boxes, so curves and labels share the same x scale. The element keeps the closure for
 * painting, so the closure shares ownership of the chart.
 */
#include "desktop/kit/chart.hpp"

#include <algorithm>
#include <cmath>

#include "desktop/ui/core/window.hpp"
#include "desktop/ui/render/path.hpp"

namespace kit {

using namespace ui;

namespace {
constexpr float label_band = 18, top_room = 10, label_box = 80;
}  // namespace

// In a plot 210 high at y 0 with max 50, value 50 gives y 10 and value 25 gives 110. A lone point
// sits at the left edge, and a max of 0 puts every value on the baseline instead of dividing by
// it.
Point ChartGeometry::at(size_t i, float value, size_t n) const {
  float x = plot.x + (n > 1 ? float(i) * plot.w / float(n - 1) : 0);
  float y0 = plot.y + plot.h;  // value 0
  float y = max > 0 ? y0 - value / max * (plot.h - top_room) : y0;
  return {x, y};
}

ChartGeometry chart_geometry(const AreaChart& c, Size size) {
  ChartGeometry g;
  g.plot = {0, 0, size.w, std::max(0.0f, size.h - label_band)};
  // max starts at 0, so negative values never lower it.
  for (auto& s : c.series)
    for (float v : s.values) g.max = std::max(g.max, v);
  size_t n = c.size();
  // A tick_margin of 0 counts as 1; a step of 0 would keep the tick loop from ending.
  size_t step = std::max<size_t>(1, c.tick_margin);
  if (c.min_tick_gap > 0 && n > 1 && g.plot.w > 0) {
    const double apart = double(step) * g.plot.w / double(n - 1);
    // With 1001 points over 1000 px and margin 7, labels lie 7 px apart; a 60 px gap needs
    // ceil(8.57) = 9 times that, a step of 63.
    if (apart < c.min_tick_gap) step *= std::size_t(std::ceil(c.min_tick_gap / apart));
  }
  for (size_t i = 0; i < n; i += step) g.ticks.push_back({i, g.at(i, 0, n).x});
  return g;
}

namespace {

Path series_path(const ChartGeometry& g, const ChartSeries& s, size_t n, Point origin) {
  Path p;
  // A shorter series stops before the right edge, since x is still spaced by n; values beyond n
  // are ignored.
  size_t m = std::min(n, s.values.size());
  if (m == 0) return p;
  auto pt = [&](size_t i) {
    Point q = g.at(i, s.values[i], n);
    return Point{q.x + origin.x, q.y + origin.y};
  };
  p.move_to(pt(0));
  for (size_t i = 1; i < m; i++) {
    if (!s.smooth) {
      p.line_to(pt(i));
      continue;
    }
    // Catmull-Rom through the neighbours, as cubic pieces.
    Point p0 = pt(i > 1 ? i - 2 : i - 1), p1 = pt(i - 1), p2 = pt(i), p3 = pt(i + 1 < m ? i + 1 : i);
    // The first and last pieces use the end point itself for the neighbour they lack.
    p.cubic_to({p1.x + (p2.x - p0.x) / 6, p1.y + (p2.y - p0.y) / 6}, {p2.x - (p3.x - p1.x) / 6, p2.y - (p3.y - p1.y) / 6}, p2);
  }
  return p;
}

}  // namespace

Element area_chart(App& app, std::string id, AreaChart c, Size size) {
  return area_chart(app, std::move(id), std::make_shared<const AreaChart>(std::move(c)), size);
}

Element area_chart(App& app, std::string id, std::shared_ptr<const AreaChart> chart, Size size) {
  const Theme& t = theme(app);
  const AreaChart& c = *chart;
  ChartGeometry g = chart_geometry(c, size);
  size_t n = c.size();
  Element e = div().id(std::move(id)).size(px(size.w), px(size.h));
  e.child(canvas({}, [chart, g, n](const Rect& b, PaintContext& cx) {
            for (auto& s : chart->series) {
              // A series in no colour (one that only sets the scale) is not drawn at all.
              if (s.fill.a <= 0 && s.stroke.a <= 0) continue;
              Path line = series_path(g, s, n, {b.x, b.y});
              // Filled before the stroke, so the line lies over its area.
              if (s.fill.a > 0 && !line.contours().empty())
                cx.scene.add_triangles(area_triangles(line.contours()[0].points, b.y + g.plot.y + g.plot.h), s.fill);
              if (s.stroke.a > 0) stroke_path(cx.scene, line, {1.5f, {}}, s.stroke);
            }
          }).absolute().top(px(0)).left(px(0)).size(px(size.w), px(size.h)));
  // Each label centred under its point in a box of its own; near either
  // end the box stays inside the chart, its label flush with that edge.
  for (const ChartTick& tick : g.ticks) {
    // In a 500 px chart, a tick at 500 would start at 460 and overrun, so its box moves to 420.
    float left = tick.x - label_box / 2;
    Justify along = Justify::center;
    if (left < 0) left = 0, along = Justify::start;
    else if (left + label_box > size.w) left = size.w - label_box, along = Justify::end;
    e.child(div().absolute().top(px(g.plot.h)).left(px(left)).size(px(label_box), px(label_band))
                .flex_row().justify(along).items(Align::center).text_size(rems(0.75f)).text_color(t.muted_foreground)
                .no_wrap().child(text(c.label(tick.index))));
  }
  return e;
}

std::function<void(const Rect&, PaintContext&)> paint_segments(std::vector<Segment> segments, Color color) {
  return [segments = std::move(segments), color](const Rect& b, PaintContext& cx) {
    for (const Segment& s : segments) {
      Point a{b.x + s.start.x, b.y + s.start.y}, e{b.x + s.end.x, b.y + s.end.y};
      // A point that is not a number gives no path; the others are still drawn.
      if (!std::isfinite(a.x) || !std::isfinite(a.y) || !std::isfinite(e.x) || !std::isfinite(e.y)) continue;
      Path p;
      p.move_to(a);
      p.line_to(e);
      stroke_path(cx.scene, p, {1, {}}, color);
    }
  };
}

}  // namespace kit
