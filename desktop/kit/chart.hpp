#pragma once
// The area chart: points with x labels and y values, series drawn as a
// filled area under a stroked line (straight or smooth), and the label of
// every n-th point in a band under the plot.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/kit/theme.hpp"
#include "desktop/ui/core/element.hpp"

namespace kit {

struct ChartSeries {
  std::vector<float> values;  // one per point
  ui::Color stroke, fill;
  bool smooth = false;
};

struct AreaChart {
  std::vector<std::string> labels;  // one per point
  // In place of `labels`, for a chart of very many points: their number,
  // and the label of a point, asked only for those written under the plot.
  size_t points = 0;
  std::function<std::string(size_t)> label_of;
  std::vector<ChartSeries> series;
  size_t tick_margin = 1;  // the label of every n-th point, from 0
  // With more points than the width has room for such labels, every
  // whole multiple of the margin that puts them this far apart (px): the
  // labels follow the width, not the points.
  float min_tick_gap = 0;

  size_t size() const { return label_of ? points : labels.size(); }
  std::string label(size_t i) const { return label_of ? label_of(i) : labels[i]; }
};

struct ChartTick {
  size_t index;
  float x;  // the centre of its label, in the chart's coordinates
};

// Where the chart puts its points inside a size: the plot spans the whole
// width; y 0 lies 18 px above the bottom and the largest value 10 px below
// the top.
struct ChartGeometry {
  ui::Rect plot;
  std::vector<ChartTick> ticks;
  float max = 0;
  ui::Point at(size_t i, float value, size_t n) const;
};
ChartGeometry chart_geometry(const AreaChart& c, ui::Size size);

ui::Element area_chart(ui::App& app, std::string id, AreaChart c, ui::Size size);
// The same over a chart the caller keeps from frame to frame: its points
// are not copied.
ui::Element area_chart(ui::App& app, std::string id, std::shared_ptr<const AreaChart> c, ui::Size size);

// Straight lines, each from its start to its end relative to the canvas
// origin, stroked 1 px wide in one colour; a canvas paint step.
struct Segment {
  ui::Point start, end;
};
std::function<void(const ui::Rect&, ui::PaintContext&)> paint_segments(std::vector<Segment> segments, ui::Color color);

}  // namespace kit
