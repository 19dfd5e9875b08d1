#pragma once
// What the machine-metrics page shows, worked out from the last good read:
// the memory level, the kept time points, the captions and the chart series,
// and where a series value lands in the chart box.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/core/records/metrics.hpp"

#include "desktop/kit/chart.hpp"
#include "desktop/ui/core/element.hpp"
#include "desktop/ui/render/scene.hpp"
#include "desktop/ui/platform/geometry.hpp"

namespace varlith::metrics {

namespace cm = varlith::core::metrics;

enum class MemoryLevel { Ok, Low, Critical };

// The worse of the memory part and the swap part of the newest sample; none
// when neither figure is readable.
std::optional<MemoryLevel> memory_level(const cm::Sample& newest, const cm::MetricsMachine& m);
// "ok", "low on memory", "critical".
std::string_view memory_level_text(MemoryLevel l);

// "{} GB" with one decimal from 1 GiB up, else "{} MB".
std::string size_text(double bytes);
// "-{m}:{ss}" of the age in whole seconds, 0 for a sample newer than the newest.
std::string age_label(std::int64_t newest_at, std::int64_t at);
// The age labels this thread has written: a page writes those its time
// axes show, however many samples it has.
std::uint64_t age_labels_written();

// The samples a chart shows: indices into `samples`, one per distinct label,
// oldest first. Labels are told apart by their whole seconds, so none is
// written here.
std::vector<std::size_t> kept_index(const std::vector<cm::Sample>& samples);
// The same with their labels.
struct KeptPoints {
  std::vector<std::size_t> index;
  std::vector<std::string> labels;
};
KeptPoints kept_points(const std::vector<cm::Sample>& samples);

std::optional<std::string> process_phrase(std::string_view label, std::optional<std::string> size,
                                          std::optional<std::uint32_t> count, std::optional<std::string_view> noun);

std::string memory_caption(const cm::Sample& newest, const cm::MetricsMachine& m);
std::string swap_caption(const cm::Sample& newest, const cm::MetricsMachine& m);
std::string cpu_caption(const cm::Sample& newest, const cm::MetricsMachine& m);

// Percent values, one per kept point; a missing value is a gap.
using Values = std::vector<std::optional<double>>;
struct ChartValues {
  Values first, second, third;
};
// The lines the charts draw. Memory: memory used, kelm and its terminals,
// kelm itself, each of the machine's memory; swap: swap used of the swap
// total, and 80 where that has a value; CPU: the machine's, kelm and its
// terminals', kelm itself's.
enum class Line { memory_used, kelm_memory, kelm_self_memory, swap_used, swap_mark, cpu, kelm_cpu, kelm_self_cpu };
inline constexpr std::size_t kLines = 8;
// An answer as its charts read it, in one pass over its samples: the kept
// points (none listed when every sample is kept) and every line's values
// at them, by Line; NaN where a line has no value (no value read is NaN).
struct ReadLines {
  std::vector<std::size_t> kept;  // empty: sample i is point i
  std::size_t points = 0;
  std::array<std::vector<double>, kLines> lines;
};
ReadLines read_lines(const cm::Metrics& metrics);
// The samples this thread has read into lines' values: the read job reads
// an answer's, the window's thread none.
std::uint64_t samples_read();
ChartValues memory_values(const std::vector<cm::Sample>& samples, const KeptPoints& k, const cm::MetricsMachine& m);
// The swap line and the 80 % line where the swap line has a value.
ChartValues swap_values(const std::vector<cm::Sample>& samples, const KeptPoints& k, const cm::MetricsMachine& m);
ChartValues cpu_values(const std::vector<cm::Sample>& samples, const KeptPoints& k);

// A value's place in a chart box of n points: clamped to 0..100, 0 sits 18 px
// above the bottom and 100 10 px below the top.
ui::Point series_point(const ui::Rect& box, std::size_t n, std::size_t i, double percent);
// Runs of consecutive points that have a value: [first, last] index pairs.
std::vector<std::pair<std::size_t, std::size_t>> value_runs(const Values& v);
// The points a run [a, b] of values is drawn through. While the points lie
// a pixel or more apart, each of them; closer than that, per pixel column
// of the box its first, lowest, highest and last value (in their order),
// with the run's first and last point, so that every
// peak stays and the count follows the box's width, not the samples'.
std::vector<ui::Point> run_points(const ui::Rect& box, std::size_t n, const Values& v, std::size_t a, std::size_t b);

// One line of a chart: its values, its colour, and whether the area under
// it is filled.
struct MetricSeries {
  Values values;
  ui::Color color;
  bool filled = false;
  // In place of `values`, as read_lines gives them: a read's lines are
  // shared by the charts, never copied into each.
  std::shared_ptr<const std::vector<double>> read;
};
// The three lines of a chart, only the first filled.
std::vector<MetricSeries> chart_series(ChartValues values, ui::Color first, ui::Color second, ui::Color third);
// Whether a series has a value at any point.
bool has_value(const MetricSeries& s);
// The series of a chart as one pass over the box's pixel columns thins
// them: each one's runs, [a, b] with the end of their points in `points`,
// by run_points' rule, a gap inside a column not ending a run (see
// each_run), into the first of `out`, one per series; its lists keep
// their room for the next chart.
struct ThinnedSeries {
  struct Run {
    std::size_t a, b, end;
  };
  std::vector<ui::Point> points;
  std::vector<Run> runs;
};
void thin_series(const ui::Rect& box, std::size_t n, const std::vector<MetricSeries>& series,
                 std::vector<ThinnedSeries>& out);
// Each run [a, b] of a series' values with the points run_points draws it
// through, left to right; `each` returns false to stop.
void each_run(const ui::Rect& box, std::size_t n, const MetricSeries& s,
              const std::function<bool(std::size_t a, std::size_t b, std::vector<ui::Point> points)>& each);
// Each run of values a line of its own (a run of one a 1.5 px dash), the
// filled series' runs of two or more over a 0.1-alpha area.
void paint_metric_series(const ui::Rect& bounds, std::size_t n, const std::vector<MetricSeries>& series,
                         ui::Scene& scene);
// What paint_metric_series adds to a scene of that scale, one piece per
// call in its order: a chart keeps them while its box and series stay.
struct SeriesTriangles {
  std::vector<ui::Point> points;
  std::vector<float> coverage;  // empty: all covered
  ui::Color color;
};
// They are written over `out`, whose lists keep their room from the
// chart's last paint.
void metric_series_triangles(const ui::Rect& bounds, std::size_t n, const std::vector<MetricSeries>& series,
                             float scale, std::vector<SeriesTriangles>& out);
// One chart of an answer, made once for it: its series, and what they
// last painted (for which box and scale).
struct ChartPaint {
  std::shared_ptr<const std::vector<MetricSeries>> series;
  ui::Rect box{-1, -1, -1, -1};
  float scale = 0;
  std::vector<SeriesTriangles> triangles;
};
// A chart box of full width and 150 px: the time axis of every 24th label,
// the series painted over it. `width` keeps the box's last laid-out width;
// `axis` is the time axis over the kept labels, `axis_key` names its
// labels for as long as they stay the same.
ui::Element metric_chart(ui::App& app, std::string id, std::shared_ptr<const kit::AreaChart> axis,
                         const std::string& axis_key, std::shared_ptr<ChartPaint> chart,
                         std::shared_ptr<float> width);

}  // namespace varlith::metrics
