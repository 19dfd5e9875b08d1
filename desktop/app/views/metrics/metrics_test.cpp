// The metrics page's figures from a machine's samples, and one read of a
// real share's agent: the retry on an expired target, the upgrade sentence,
// what a failure keeps.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>

#include "desktop/app/testkit/eventually.hpp"
#include "desktop/app/testkit/share.hpp"
#include "desktop/app/views/metrics/metrics_page.hpp"
#include "desktop/app/views/metrics/metrics_state.hpp"
#include "desktop/app/views/metrics/metrics_view.hpp"
#include "desktop/kit/theme.hpp"
#include "desktop/ui/test/testkit.hpp"
#include "desktop/core/agent.hpp"
#include "desktop/core/ghosts.hpp"
#include "desktop/ui/render/path.hpp"
#include "desktop/ui/render/renderer.hpp"
#include "desktop/ui/render/scene.hpp"
#include "kelm/testkit/served.hpp"

namespace {

using namespace varlith::metrics;
namespace kc = varlith::core;
constexpr double GiB = 1024.0 * 1024 * 1024, MiB = 1024.0 * 1024;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

kc::Connector fixed(kc::ApiTarget t) {
  return kc::make_connector([t](bool) -> kc::Task<kc::Result<kc::ApiTarget>> { co_return t; });
}

cm::Sample sample(std::int64_t at) {
  cm::Sample s;
  s.at = at;
  return s;
}

TEST(MetricsPage, MemoryLevelIsTheWorseOfMemoryAndSwap) {
  struct Case {
    std::optional<double> memTotal, memUsed, swapTotal, swapUsed;
    std::optional<MemoryLevel> level;
  } cases[] = {
      {16 * GiB, 15.2 * GiB, {}, {}, MemoryLevel::Low},           // 5 % free, no swap figures
      {16 * GiB, 15.5 * GiB, {}, {}, MemoryLevel::Critical},      // 3 % free
      {16 * GiB, 4 * GiB, 8 * GiB, 7.6 * GiB, MemoryLevel::Critical},  // 95 % of swap
      {16 * GiB, 15 * GiB, 8 * GiB, 7.5 * GiB, MemoryLevel::Critical},  // memory low, swap critical
      {16 * GiB, 4 * GiB, 8 * GiB, 6 * GiB, MemoryLevel::Low},    // 75 % of swap
      {16 * GiB, 4 * GiB, 0.0, 0.0, MemoryLevel::Ok},             // no swap: memory alone
      {{}, 4 * GiB, 0.0, 0.0, std::nullopt},                      // nothing readable
      {kNaN, 4 * GiB, {}, kNaN, std::nullopt},                     // not finite is not measured
  };
  for (auto& c : cases) {
    cm::MetricsMachine m;
    m.memTotal = c.memTotal;
    auto s = sample(0);
    s.memUsed = c.memUsed;
    s.swapTotal = c.swapTotal;
    s.swapUsed = c.swapUsed;
    EXPECT_EQ(memory_level(s, m), c.level) << c.memUsed.value_or(-1) << " " << c.swapUsed.value_or(-1);
  }
  // The sample's swap total wins over the machine's.
  cm::MetricsMachine m;
  m.swapTotal = 100 * GiB;
  auto s = sample(0);
  s.swapTotal = 8 * GiB;
  s.swapUsed = 7.6 * GiB;
  EXPECT_EQ(memory_level(s, m), MemoryLevel::Critical);
  EXPECT_EQ(memory_level_text(MemoryLevel::Low), "low on memory");
}

TEST(MetricsPage, TimeLabelsKeepOneSampleASecond) {
  EXPECT_EQ(age_label(600'000, 0), "-10:00");
  EXPECT_EQ(age_label(10'999, 0), "-0:10");
  EXPECT_EQ(age_label(0, 5'000), "-0:00");
  EXPECT_EQ(age_label(INT64_MAX, INT64_MIN).substr(0, 1), "-");  // no overflow
  // 9.5 s and 9.1 s old: the same second, so only the older is kept.
  std::vector<cm::Sample> ss{sample(0), sample(500), sample(900), sample(5'000), sample(10'000)};
  auto k = kept_points(ss);
  EXPECT_EQ(k.index, (std::vector<std::size_t>{0, 1, 3, 4}));
  EXPECT_EQ(k.labels, (std::vector<std::string>{"-0:10", "-0:09", "-0:05", "-0:00"}));
}

TEST(MetricsPage, Captions) {
  EXPECT_EQ(process_phrase("k", std::nullopt, 3, "process"), std::nullopt);
  EXPECT_EQ(process_phrase("k", "1 MB", std::nullopt, "process"), "k 1 MB");
  EXPECT_EQ(process_phrase("k", "1 MB", 1, "process"), "k 1 MB in 1 process");
  EXPECT_EQ(process_phrase("k", "1 MB", 3, "process"), "k 1 MB in 3 processes");
  EXPECT_EQ(process_phrase("k", "1 MB", 3, std::nullopt), "k 1 MB in 3");

  cm::MetricsMachine m;
  m.memTotal = 15.5 * GiB;
  auto s = sample(0);
  s.memUsed = 3.1 * GiB;
  s.kelmRss = 312 * MiB;
  s.kelmProcs = 7;
  s.kelmSelfRss = 45 * MiB;
  s.kelmSelfProcs = 2;
  EXPECT_EQ(memory_caption(s, m),
            "3.1 GB of 15.5 GB · kelm and its terminals 312 MB in 7 processes · kelm itself 45 MB in 2");
  EXPECT_EQ(memory_caption(sample(0), {}), "not readable here");

  m.swapTotal = 0;
  EXPECT_EQ(swap_caption(s, m), "no swap");
  s.swapTotal = 2 * GiB;
  s.swapUsed = 512 * MiB;
  EXPECT_EQ(swap_caption(s, m), "512 MB of 2.0 GB · the line is 80%");
  EXPECT_EQ(swap_caption(sample(0), {}), "not readable here");

  struct { std::optional<std::uint32_t> cpus; std::string text; } cores[] = {
      {1, "12% · load 0.50 on 1 core · kelm and its terminals 1.3%"},
      {8, "12% · load 0.50 on 8 cores · kelm and its terminals 1.3%"},
      {std::nullopt, "12% · load 0.50 · kelm and its terminals 1.3%"}};
  auto c = sample(0);
  c.cpu = 12.2;
  c.load1 = 0.5;
  c.kelmCpu = 1.26;
  for (auto& k : cores) {
    cm::MetricsMachine mc;
    mc.cpus = k.cpus;
    EXPECT_EQ(cpu_caption(c, mc), k.text);
  }
  auto none = sample(0);
  none.kelmSelfCpu = 0.4;
  EXPECT_EQ(cpu_caption(none, {}), "— · load — · kelm itself 0.4%");
}

TEST(MetricsPage, SeriesGapsAndTheirPlaceInTheChart) {
  cm::MetricsMachine m;
  m.memTotal = 100;
  std::vector<cm::Sample> ss;
  for (int i = 0; i < 5; ++i) ss.push_back(sample(i * 5000));
  ss[0].memUsed = 10;
  ss[1].memUsed = 20;
  ss[3].memUsed = kNaN;  // a gap, not 0
  ss[4].memUsed = 40;
  ss[2].swapUsed = 5;
  ss[2].swapTotal = 10;
  auto k = kept_points(ss);
  auto mem = memory_values(ss, k, m);
  EXPECT_EQ(mem.first, (Values{10.0, 20.0, std::nullopt, std::nullopt, 40.0}));
  EXPECT_EQ(value_runs(mem.first), (std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}, {4, 4}}));
  auto swap = swap_values(ss, k, m);
  EXPECT_EQ(swap.first, (Values{std::nullopt, std::nullopt, 50.0, std::nullopt, std::nullopt}));
  EXPECT_EQ(swap.second, (Values{std::nullopt, std::nullopt, 80.0, std::nullopt, std::nullopt}));
  // No memory total: no memory series at all.
  auto bare = memory_values(ss, k, {});
  EXPECT_TRUE(value_runs(bare.first).empty());

  ui::Rect box{10, 20, 400, 150};
  struct { std::size_t n, i; double v; float x, y; } points[] = {
      {5, 0, 0, 10, 20 + 132},        {5, 4, 100, 410, 30},  {5, 2, 150, 210, 30},
      {5, 1, -20, 110, 152},          {1, 0, 50, 210, 20 + 132 - 61}, {5, 0, kNaN, 10, 152}};
  for (auto& p : points) {
    auto pt = series_point(box, p.n, p.i, p.v);
    EXPECT_FLOAT_EQ(pt.x, p.x) << p.n << " " << p.i << " " << p.v;
    EXPECT_FLOAT_EQ(pt.y, p.y) << p.n << " " << p.i << " " << p.v;
  }
}

TEST(MetricsPage, PaintLeavesGapsFillsOnlyRunsOfTwoAndDashesALonePoint) {
  ui::Scene scene;
  ui::Rect box{0, 0, 300, 150};
  std::vector<MetricSeries> series{{{10.0, 20.0, std::nullopt, 40.0}, ui::Color{1, 0, 0, 1}, true}};
  paint_metric_series(box, 4, series, scene);
  float fill_max = -1, line_max = -1;
  bool in_gap = false;
  for (const auto& v : scene.path_vertices()) {
    // The area at a tenth of the alpha; edges feathered toward 0.
    if (std::abs(v.a - 0.1f) < 0.02f) fill_max = std::max(fill_max, v.x);
    else if (v.a > 0.9f) line_max = std::max(line_max, v.x);
    if (v.x > 110 && v.x < 290) in_gap = true;
  }
  EXPECT_FALSE(in_gap) << "nothing is drawn across the missing value";
  EXPECT_GT(fill_max, 99);
  EXPECT_LT(fill_max, 101) << "the lone last point has no area";
  EXPECT_GT(line_max, 301) << "the lone last point is a 1.5 px dash";
  EXPECT_LT(line_max, 303);
}

// The area under each run drawn as the polygon it is, by the general filler.
void polygon_fills(const ui::Rect& box, std::size_t n, const Values& values, const ui::Color& color, ui::Scene& scene) {
  for (auto [a, b] : value_runs(values)) {
    if (b == a) continue;
    auto at = [&](std::size_t i) { return series_point(box, n, i, *values[i]); };
    float base = series_point(box, n, a, 0).y;
    ui::Path fill;
    fill.move_to(at(a));
    for (std::size_t i = a + 1; i <= b; ++i) fill.line_to(at(i));
    fill.line_to({at(b).x, base});
    fill.line_to({at(a).x, base});
    fill.close();
    ui::Color faint = color;
    faint.a *= 0.1f;
    ui::fill_path(scene, fill, faint);
  }
}

TEST(MetricsPage, TheChartsFillCoversWhatItsPolygonCoversOnce) {
  auto r = ui::Renderer::create({.width = 320, .height = 170});
  ASSERT_TRUE(r) << r.error().message();
  ui::Renderer& gpu = **r;
  const ui::Rect box{10, 10, 300, 150};
  const ui::Color color{0.2f, 0.6f, 1, 1};
  auto shot = [&](const std::function<void(ui::Scene&)>& paint) {
    ui::Scene scene;
    scene.clear_color = ui::Color::hex(0x101010);
    EXPECT_TRUE(gpu.draw(scene, paint));
    auto img = gpu.read_back();
    EXPECT_TRUE(img) << img.error().message();
    return img ? *img : ui::Image{};
  };
  // The fill's colour over the background, from a square of it.
  ui::Image square = shot([&](ui::Scene& s) {
    ui::Color c = color;
    c.a *= 0.1f;
    std::vector<ui::Point> q{{0, 0}, {320, 0}, {320, 170}, {0, 0}, {320, 170}, {0, 170}};
    s.add_triangles(q, c);
  });
  const std::uint8_t* fill = square.at(160, 85);
  struct Case {
    const char* name;
    Values values;
  } cases[] = {
      {"small", {20.0, 60.0, 45.0, 80.0, 30.0}},
      {"small with gaps", {20.0, 60.0, std::nullopt, 45.0, 80.0, 30.0, std::nullopt, 50.0}},
      {"peaks with gaps", {12.0, 80.0, 35.0, std::nullopt, 100.0, 3.0, 64.5, std::nullopt, std::nullopt, 5.0,
                           std::nullopt, 60.0}},
      {"down to nothing and up", {40.0, 100.0, 0.0, 0.0, 70.0, 0.0, 55.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t n = c.values.size();
    ui::Image page = shot([&](ui::Scene& s) { paint_metric_series(box, n, {{c.values, color, true}}, s); });
    // Each pixel well under a run's line and above the base is the fill, once.
    float base = series_point(box, n, 0, 0).y;
    std::size_t holes = 0;
    for (auto [a, b] : value_runs(c.values))
      for (std::size_t i = a; i < b; ++i) {
        auto p0 = series_point(box, n, i, *c.values[i]), p1 = series_point(box, n, i + 1, *c.values[i + 1]);
        float k = (p1.y - p0.y) / (p1.x - p0.x), across = std::sqrt(1 + k * k);
        for (int x = int(p0.x) + 4; x + 5 < int(p1.x); ++x) {
          float cx = float(x) + 0.5f, top = p0.y + k * (cx - p0.x);
          for (int y = int(top + 3 * across) + 1; float(y) + 2 < base; ++y)
            for (int ch = 0; ch < 3; ++ch) holes += std::abs(int(page.at(x, y)[ch]) - int(fill[ch])) > 1;
        }
      }
    EXPECT_EQ(holes, 0u);
    // The same lines over the polygons' fill; runs lie apart, so the order
    // of a run's line and the next run's fill changes no pixel.
    ui::Image polygon = shot([&](ui::Scene& s) {
      polygon_fills(box, n, c.values, color, s);
      paint_metric_series(box, n, {{c.values, color, false}}, s);
    });
    ASSERT_EQ(page.rgba.size(), polygon.rgba.size());
    std::size_t differ = 0;
    for (std::size_t i = 0; i < page.rgba.size(); ++i) differ += page.rgba[i] != polygon.rgba[i];
    EXPECT_EQ(differ, 0u);
  }
}

// A wave between 30 % and 50 % with one spike to 100 % and one dip to 0 %.
Values wave_with_peaks(std::size_t n, std::size_t spike, std::size_t dip) {
  Values v;
  for (std::size_t i = 0; i < n; ++i) v.push_back(40 + 10 * std::sin(double(i) / 37));
  v[spike] = 100.0, v[dip] = 0.0;
  return v;
}

TEST(MetricsPage, ARunIsDrawnThroughAtMostFourPointsAPixelColumn) {
  const ui::Rect box{10, 20, 400, 150};
  auto same = [](ui::Point a, ui::Point b) { return a.x == b.x && a.y == b.y; };
  // Up to one point a pixel: every point, where it always was.
  for (std::size_t n : {2, 5, 300, 401}) {
    SCOPED_TRACE(n);
    Values v = wave_with_peaks(n, n - 1, 0);
    auto pts = run_points(box, n, v, 0, n - 1);
    ASSERT_EQ(pts.size(), n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_TRUE(same(pts[i], series_point(box, n, i, *v[i]))) << i;
  }
  // Past that, the count follows the width, and the spike, the dip and
  // both ends are drawn where they are.
  for (std::size_t n : {402, 10'000, 100'000}) {
    SCOPED_TRACE(n);
    const std::size_t spike = n * 2 / 3 + 1, dip = n / 5;
    Values v = wave_with_peaks(n, spike, dip);
    auto pts = run_points(box, n, v, 0, n - 1);
    EXPECT_LE(pts.size(), 4 * (400 + 1) + 2);
    EXPECT_TRUE(same(pts.front(), series_point(box, n, 0, *v[0])));
    EXPECT_TRUE(same(pts.back(), series_point(box, n, n - 1, *v[n - 1])));
    auto has = [&](std::size_t i) {
      return std::any_of(pts.begin(), pts.end(), [&](ui::Point p) { return same(p, series_point(box, n, i, *v[i])); });
    };
    EXPECT_TRUE(has(spike)) << "the spike is drawn";
    EXPECT_TRUE(has(dip)) << "the dip is drawn";
    for (std::size_t i = 1; i < pts.size(); ++i) EXPECT_LE(pts[i - 1].x, pts[i].x) << "left to right";
  }
  // A run inside a longer series keeps its own ends.
  Values v = wave_with_peaks(10'000, 5'000, 4'000);
  auto part = run_points(box, 10'000, v, 3'000, 6'000);
  EXPECT_TRUE(same(part.front(), series_point(box, 10'000, 3'000, *v[3'000])));
  EXPECT_TRUE(same(part.back(), series_point(box, 10'000, 6'000, *v[6'000])));
  EXPECT_LE(part.size(), 4 * (120 + 2) + 2);
}

// The points of a run by the column rule, one column at a time.
std::vector<ui::Point> by_columns(const ui::Rect& box, std::size_t n, const Values& v, std::size_t a, std::size_t b) {
  auto at = [&](std::size_t i) { return series_point(box, n, i, *v[i]); };
  auto column = [&](std::size_t i) { return std::floor(at(i).x - box.x); };
  std::vector<ui::Point> out{at(a)};
  if (n < 2 || box.w >= float(n - 1)) {
    for (std::size_t i = a + 1; i <= b; ++i) out.push_back(at(i));
    return out;
  }
  for (std::size_t i = a + 1; i < b;) {
    std::size_t low = i, high = i, j = i;
    for (; j < b && column(j) == column(i); ++j) {
      if (at(j).y > at(low).y) low = j;
      if (at(j).y < at(high).y) high = j;
    }
    std::vector<std::size_t> keep{i, std::min(low, high), std::max(low, high), j - 1};
    keep.erase(std::unique(keep.begin(), keep.end()), keep.end());
    for (std::size_t k : keep) out.push_back(at(k));
    i = j;
  }
  if (b > a) out.push_back(at(b));
  return out;
}

// However a box lies and whatever the values do, a run keeps per pixel
// column its first, lowest, highest and last point, and nothing else.
TEST(MetricsPage, ARunKeepsEachColumnsFirstLowestHighestAndLast) {
  const ui::Rect boxes[] = {{10, 20, 400, 150}, {1e6f + 0.3f, 20, 333.7f, 150}, {5, 5, 1.5f, 150}, {0, 0, 0, 150}};
  struct Shape {
    const char* name;
    std::function<double(std::size_t)> value;
  } shapes[] = {
      {"wave", [](std::size_t i) { return 40 + 30 * std::sin(double(i) / 37); }},
      {"steps with ties", [](std::size_t i) { return double(i / 7 % 3) * 50; }},
      {"jumps past the scale", [](std::size_t i) { return double((i * 7919) % 241) - 70; }},
      {"values a hair apart, at one height", [](std::size_t i) { return 50 + double(i * 31 % 7) * 1e-9; }},
  };
  for (const auto& box : boxes)
    for (const auto& shape : shapes)
      for (std::size_t n : {402, 5'000, 30'011}) {
        SCOPED_TRACE(testing::Message() << shape.name << ", " << n << " points, box at " << box.x << " of " << box.w);
        Values v;
        for (std::size_t i = 0; i < n; ++i) v.push_back(shape.value(i));
        for (auto [a, b] : {std::pair<std::size_t, std::size_t>{0, n - 1}, {n / 3, n / 3 + 250}}) {
          const auto got = run_points(box, n, v, a, b), want = by_columns(box, n, v, a, b);
          ASSERT_EQ(got.size(), want.size()) << a << ".." << b;
          for (std::size_t i = 0; i < got.size(); ++i)
            ASSERT_TRUE(got[i].x == want[i].x && got[i].y == want[i].y) << i << " of the run " << a << ".." << b;
        }
      }
}

TEST(MetricsPage, TenThousandSamplesLookLikeAllOfThemDrawn) {
  auto r = ui::Renderer::create({.width = 320, .height = 170});
  ASSERT_TRUE(r) << r.error().message();
  ui::Renderer& gpu = **r;
  const ui::Rect box{10, 10, 300, 150};
  const ui::Color color{0.2f, 0.6f, 1, 1};
  auto shot = [&](const std::function<void(ui::Scene&)>& paint) {
    ui::Scene scene;
    scene.clear_color = ui::Color::hex(0x101010);
    EXPECT_TRUE(gpu.draw(scene, paint));
    auto img = gpu.read_back();
    EXPECT_TRUE(img) << img.error().message();
    return img ? *img : ui::Image{};
  };
  const std::size_t n = 10'000, spike = 7'001, dip = 2'345;
  const Values v = wave_with_peaks(n, spike, dip);
  std::size_t drawn_vertices = 0;
  ui::Image ours = shot([&](ui::Scene& s) {
    paint_metric_series(box, n, {{v, color, false}}, s);
    drawn_vertices = s.path_vertices().size();
  });
  // Every sample's segment stroked, as the chart drew them before.
  ui::Image every = shot([&](ui::Scene& s) {
    ui::Path line;
    line.move_to(series_point(box, n, 0, *v[0]));
    for (std::size_t i = 1; i < n; ++i) line.line_to(series_point(box, n, i, *v[i]));
    ui::stroke_path(s, line, {1, {}}, color);
  });
  // The lit rows of each pixel column: the topmost and the lowest.
  auto span = [](const ui::Image& img, int x) {
    int top = -1, bottom = -1;
    for (int y = 0; y < 170; ++y)
      if (img.at(x, y)[2] > 0x10 + 40) {
        if (top < 0) top = y;
        bottom = y;
      }
    return std::pair{top, bottom};
  };
  const int spike_x = int(series_point(box, n, spike, 100).x);
  const int dip_x = int(series_point(box, n, dip, 0).x);
  std::size_t off = 0;
  for (int x = 12; x < 308; ++x) {
    // The columns beside a one-sample peak differ in how its two steep
    // strokes meet; the peaks themselves are held below.
    if (std::abs(x - spike_x) <= 1 || std::abs(x - dip_x) <= 1) continue;
    auto [t0, b0] = span(ours, x);
    auto [t1, b1] = span(every, x);
    // Many overlapping segments add up their soft edges a little further out.
    off += std::abs(t0 - t1) > 2 || std::abs(b0 - b1) > 2;
  }
  EXPECT_EQ(off, 0u) << "each column spans the same rows as with every sample drawn";
  EXPECT_LE(span(ours, spike_x).first, int(box.y + 10) + 1) << "the spike reaches the 100 line";
  EXPECT_GE(span(ours, dip_x).second, int(box.y + box.h - 18) - 1) << "the dip reaches the 0 line";

  // Ten times the samples, about the same drawing.
  ui::Scene more;
  paint_metric_series(box, 10 * n, {{wave_with_peaks(10 * n, 10 * spike, 10 * dip), color, false}}, more);
  EXPECT_LT(more.path_vertices().size(), drawn_vertices * 2);
}

// Where points lie closer than a pixel, a gap inside one pixel column
// shows no break at that scale and does not end a line; one that reaches
// into another column, or lies between points a pixel or more apart, does,
// and nothing is drawn over it.
TEST(MetricsPage, AGapEndsALineOnlyWhereItCanBeSeen) {
  const ui::Rect box{10, 20, 400, 150};
  struct Case {
    const char* name;
    std::size_t n, from, to;  // the missing values [from, to)
    std::size_t runs;
  } cases[] = {
      {"one value inside a column", 100'000, 50'125, 50'126, 1},
      {"a hundred values inside a column", 100'000, 50'060, 50'160, 1},
      {"one value at a column's edge", 100'000, 50'000, 50'001, 2},
      {"eight columns of values", 100'000, 50'000, 52'000, 2},
      {"one value between points a pixel apart", 300, 150, 151, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Values v = wave_with_peaks(c.n, c.n / 3, c.n / 4);
    for (std::size_t i = c.from; i < c.to; ++i) v[i].reset();
    std::vector<std::vector<ui::Point>> runs;
    each_run(box, c.n, {v, {1, 1, 1, 1}, false}, [&](std::size_t a, std::size_t b, std::vector<ui::Point> points) {
      EXPECT_TRUE(v[a] && v[b]) << "a line starts and ends on a value";
      runs.push_back(std::move(points));
      return true;
    });
    ASSERT_EQ(runs.size(), c.runs);
    const float gap_start = series_point(box, c.n, c.from - 1, 0).x, gap_end = series_point(box, c.n, c.to, 0).x;
    if (c.runs == 2) {
      EXPECT_EQ(runs[0].back().x, gap_start) << "the line stops at the last value before the gap";
      EXPECT_EQ(runs[1].front().x, gap_end) << "and starts again at the first after it";
    }
    for (const auto& points : runs)
      for (std::size_t i = 1; i < points.size(); ++i) EXPECT_LE(points[i - 1].x, points[i].x) << "left to right";
  }

  // A gap every 97 samples, as in a long answer whose memory figure is
  // missing now and then: about the triangles of one line, not of a line
  // for each piece.
  const std::size_t n = 100'000;
  Values whole = wave_with_peaks(n, n / 3, n / 4), gappy = whole;
  for (std::size_t i = 5; i < n; i += 97) gappy[i].reset();
  auto triangles = [&](const Values& v) {
    ui::Scene scene;
    paint_metric_series(box, n, {{v, {1, 1, 1, 1}, true}}, scene);
    return scene.path_vertices().size() / 3;
  };
  EXPECT_LT(triangles(gappy), 2 * triangles(whole));
}

// The page's charts as a frame paints them: the triangles of every path.
std::vector<float> painted_paths(ui::AppWindow& w) {
  ui::Atlas mono(ui::Atlas::Format::alpha8, 1024), color(ui::Atlas::Format::rgba8, 1024);
  ui::Scene scene;
  w.build_and_layout();
  w.paint(scene, mono, color);
  std::vector<float> out;
  for (const ui::PathVertex& v : scene.path_vertices()) out.insert(out.end(), {v.x, v.y, v.r, v.g, v.b, v.a});
  return out;
}

// An answer of `n` samples a second apart whose values follow `wave`.
kc::MetricsRead wave_answer(int n, double phase) {
  kc::MetricsRead r;
  r.metrics.machine = {"linux", 4, 16e9, 4e9};
  for (int i = 0; i < n; i++) {
    cm::Sample s;
    s.at = 1797739200000 + std::int64_t(i) * 1000;
    double wave = 0.5 + 0.4 * std::sin(i / 7.0 + phase);
    s.cpu = 100 * wave, s.memUsed = 16e9 * wave, s.swapUsed = 4e9 * 0.2 * wave, s.kelmCpu = 10 * wave;
    r.metrics.samples.push_back(s);
  }
  return r;
}

// What a frame keeps of the charts is dropped with what it was made for:
// a new answer, a new width or the other theme paint what a page opened
// on them paints.
TEST(MetricsPage, AFrameDrawsTheAnswerWidthAndThemeItHasNow) {
  struct Page {
    ui::test::TestApp t;
    std::optional<MetricsViewEntity> view;
    ui::AppWindow* w = nullptr;
    Page(const kc::MetricsRead& answer, ui::Size size) {
      MetricsView init;
      init.machine_label = "box";
      init.focus_handle = t.app.focus_handle();
      apply_metrics_answer(init, answer);
      view = t.app.create<MetricsView>(std::move(init));
      w = &t.open([this](ui::AppWindow& win) { return render_metrics_view(*view, win); }, size);
      t.run_until_idle();
    }
    std::vector<float> frame() {
      painted_paths(*w);  // the charts' width lands
      return painted_paths(*w);
    }
  };
  const kc::MetricsRead a = wave_answer(900, 0), b = wave_answer(900, 1.5);
  Page page(a, {1000, 800});
  std::vector<float> first = page.frame();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(page.frame(), first) << "nothing changed";

  page.view->update(page.t.app, [&](MetricsView& v, auto&) { apply_metrics_answer(v, b); });
  std::vector<float> after = page.frame();
  EXPECT_NE(after, first);
  EXPECT_EQ(after, Page(b, {1000, 800}).frame()) << "a new answer";

  page.t.platform.resize(0, {700, 800});
  page.t.run_until_idle();
  EXPECT_EQ(page.frame(), Page(b, {700, 800}).frame()) << "a new width";

  const bool dark = kit::theme(page.t.app).mode == kit::Mode::dark;
  auto other = [&](ui::App& app) { kit::theme(app) = dark ? kit::Theme::light() : kit::Theme::dark(); };
  other(page.t.app);
  page.w->refresh();
  std::vector<float> themed = page.frame();
  Page fresh(b, {700, 800});
  other(fresh.t.app);
  EXPECT_EQ(themed, fresh.frame()) << "the other theme";
}

// The time axis writes every 24th kept point's label while those stand
// apart on the chart; with far more points than the width holds, a whole
// multiple of 24 that keeps them apart, so the page lays out as many
// labels (and nodes) as its width has room for, however many samples.
TEST(MetricsPage, TimeLabelsFollowTheChartsWidthNotTheSamples) {
  struct Drawn {
    std::vector<std::string> labels;
    std::size_t nodes = 0;
  };
  auto drawn = [](int samples) {
    ui::test::TestApp t;
    MetricsView init;
    init.machine_label = "box";
    init.focus_handle = t.app.focus_handle();
    apply_metrics_answer(init, wave_answer(samples, 0));
    auto view = t.app.create<MetricsView>(std::move(init));
    ui::AppWindow& w = t.open([&](ui::AppWindow& win) { return render_metrics_view(view, win); }, {1000, 800});
    t.run_until_idle();
    w.build_and_layout();  // the charts' width lands
    w.build_and_layout();
    Drawn d;
    d.nodes = w.nodes().size();
    for (const ui::FrameNode& n : w.nodes())
      if (n.element->kind == ui::ElementKind::text && n.element->text.starts_with("-") &&
          n.element->text.find(':') != std::string::npos)
        d.labels.push_back(n.element->text);
    return d;
  };
  // A sample a second: the label of point i is its age, n - 1 - i seconds.
  auto label = [](int age) { return fmt::format("-{}:{:02}", age / 60, age % 60); };
  const Drawn ten_minutes = drawn(600);
  ASSERT_EQ(ten_minutes.labels.size(), 3u * 25) << "every 24th of 600 points, in each of the three charts";
  for (int i = 0; i < 25; i++) EXPECT_EQ(ten_minutes.labels[std::size_t(i)], label(599 - 24 * i)) << i;

  for (int samples : {10000, 100000}) {
    const Drawn many = drawn(samples);
    ASSERT_FALSE(many.labels.empty()) << samples;
    EXPECT_LE(many.labels.size(), 3u * (1000 / 24 + 1)) << samples << " samples";
    EXPECT_LE(many.nodes, ten_minutes.nodes + 3 * 2 * (1000 / 24 + 1)) << samples << " samples";
    EXPECT_EQ(many.labels.front(), label(samples - 1)) << "the oldest point's label first";
    // The labels drawn are those of every k-th point, k a multiple of 24.
    const int age0 = samples - 1;
    auto age = [](const std::string& l) { return std::stoi(l.substr(1, l.find(':') - 1)) * 60 + std::stoi(l.substr(l.find(':') + 1)); };
    const int k = age0 - age(many.labels[1]);
    EXPECT_EQ(k % 24, 0) << k;
  }
}

// A page open on one answer, at 1000 × 800, its charts' width landed.
struct ReadPage {
  ui::test::TestApp t;
  std::optional<MetricsViewEntity> view;
  ui::AppWindow* w = nullptr;
  explicit ReadPage(const kc::MetricsRead& first) {
    MetricsView init;
    init.machine_label = "box";
    init.focus_handle = t.app.focus_handle();
    apply_metrics_answer(init, first);
    view = t.app.create<MetricsView>(std::move(init));
    w = &t.open([this](ui::AppWindow& win) { return render_metrics_view(*view, win); }, {1000, 800});
    t.run_until_idle();
    painted_paths(*w);
  }
  void read(const kc::MetricsRead& answer) {
    view->update(t.app, [&](MetricsView& v, auto&) { apply_metrics_answer(v, answer); });
  }
};

// The frame after a read writes the time labels its three axes show, as
// many as the width has room for: not one for each of the samples.
TEST(MetricsPage, TheFrameAfterAReadWritesOnlyTheLabelsItsAxesShow) {
  ReadPage page(wave_answer(20'000, 0));
  page.read(wave_answer(20'000, 1.5));
  const std::uint64_t before = age_labels_written();
  ASSERT_FALSE(painted_paths(*page.w).empty());
  const std::uint64_t written = age_labels_written() - before;
  EXPECT_GT(written, 0u);
  EXPECT_LE(written, 3u * (1000 / 24 + 1)) << "labels written for a read of 20,000 samples";
}

// What each chart's lines give when made from an answer's samples one by
// one and painted in the chart's box where the window laid it out: the
// triangles' corners, in their order.
std::vector<float> charts_from_samples(ui::AppWindow& w, const cm::Metrics& metrics) {
  const auto& samples = metrics.samples;
  const KeptPoints kept = kept_points(samples);
  const ChartValues memory = memory_values(samples, kept, metrics.machine),
                    swap = swap_values(samples, kept, metrics.machine), cpu = cpu_values(samples, kept);
  const ui::Color any{1, 1, 1, 1};
  const std::pair<const char*, std::vector<MetricSeries>> charts[] = {
      {"metrics-memory-chart", chart_series(memory, any, any, any)},
      {"metrics-swap-chart", {{swap.first, any, true}, {swap.second, any, false}}},
      {"metrics-cpu-chart", chart_series(cpu, any, any, any)}};
  ui::Scene scene;
  for (const auto& [id, series] : charts) {
    auto box = w.bounds_of(id);
    EXPECT_EQ(box.has_value(), !value_runs(series.front().values).empty()) << id;
    if (box) paint_metric_series(*box, kept.index.size(), series, scene);
  }
  std::vector<float> out;
  for (const ui::PathVertex& v : scene.path_vertices()) out.insert(out.end(), {v.x, v.y});
  return out;
}

// What the frame after a read draws is what each chart's lines give when
// made from the answer's samples one by one and painted in the chart's
// box: the same points, the same gaps, the same charts left out.
TEST(MetricsPage, TheFrameAfterAReadDrawsTheLinesItsSamplesGive) {
  auto answer = [](std::vector<std::int64_t> ats, cm::MetricsMachine machine, auto fill) {
    kc::MetricsRead r;
    r.metrics.machine = machine;
    for (std::size_t i = 0; i < ats.size(); ++i) {
      cm::Sample s = sample(1797739200000 + ats[i]);
      fill(i, s);
      r.metrics.samples.push_back(s);
    }
    return r;
  };
  auto seconds = [](std::size_t n) {
    std::vector<std::int64_t> ats;
    for (std::size_t i = 0; i < n; ++i) ats.push_back(std::int64_t(i) * 1000);
    return ats;
  };
  const cm::MetricsMachine box_machine{"linux", 4, 16e9, 4e9};
  struct Case {
    const char* name;
    kc::MetricsRead answer;
  } cases[] = {
      {"gaps, a lone point and two samples in one second",
       answer({0, 1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 8100, 9000, 10000}, box_machine,
              [](std::size_t i, cm::Sample& s) {
                if (i != 3 && i != 6 && i != 8) s.memUsed = 1e9 * double(i + 2);
                if (i == 4) s.memUsed = kNaN;
                s.kelmRss = 2e8 + 1e7 * double(i);
                if (i % 4 != 1) s.swapUsed = 1e8 * double(i), s.swapTotal = 4e9;
                if (i != 2 && i != 9) s.cpu = 10.0 * double(i);
                if (i > 5) s.kelmCpu = double(i), s.kelmSelfCpu = 0.5;
              })},
      {"no memory total and no swap",
       answer(seconds(8), {"linux", 2, std::nullopt, 0.0},
              [](std::size_t i, cm::Sample& s) {
                s.memUsed = 1e9, s.swapUsed = 0;
                s.cpu = 5.0 * double(i);
              })},
      {"values past either end of the scale and not finite",
       answer(seconds(9), box_machine,
              [](std::size_t i, cm::Sample& s) {
                const double cpu[] = {150, -20, kNaN, 40, std::numeric_limits<double>::infinity(), 100, 0, 60, 70};
                s.cpu = cpu[i];
                s.memUsed = i == 5 ? 20e9 : 8e9;
                s.swapUsed = i == 2 ? -1e9 : 1e9;
              })},
      {"more samples than the chart has pixel columns",
       answer(seconds(3000), box_machine,
              [](std::size_t i, cm::Sample& s) {
                const double wave = 0.5 + 0.4 * std::sin(double(i) / 40);
                if (i % 97 != 5) s.memUsed = 16e9 * wave;
                s.kelmRss = 4e8 * wave, s.swapUsed = 4e8 * wave, s.cpu = 100 * wave;
                if (i % 500 > 3) s.kelmCpu = 20 * wave;
                if (i == 1234) s.cpu = 100.0;
              })},
  };
  ReadPage page(wave_answer(900, 0));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    page.read(c.answer);
    std::vector<float> drawn;
    const std::vector<float> frame = painted_paths(*page.w);
    for (std::size_t i = 0; i < frame.size(); i += 6) drawn.insert(drawn.end(), {frame[i], frame[i + 1]});

    const std::vector<float> want = charts_from_samples(*page.w, c.answer.metrics);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(drawn, want);
  }
}

// The tab reading an agent that answers with these samples: its read job
// reads the charts' lines with the answer, so the window's thread, applying
// the answer and drawing it, reads no sample into a line, and draws what
// the lines made from the samples one by one give.
TEST(MetricsPage, TheWindowsThreadAppliesAReadWithoutReadingItsSamples) {
  auto answer = [](std::size_t n, auto fill) {
    cm::Metrics m;
    m.every = 1000, m.window = 600000;
    m.machine = {"linux", 4, 16e9, 4e9};
    for (std::size_t i = 0; i < n; ++i) {
      cm::Sample s = sample(1797739200000 + std::int64_t(i) * 1000);
      fill(i, s);
      m.samples.push_back(s);
    }
    return m;
  };
  struct Case {
    const char* name;
    cm::Metrics metrics;
  } cases[] = {
      {"gaps and lone points", answer(12,
                                      [](std::size_t i, cm::Sample& s) {
                                        if (i != 3 && i != 6 && i != 8) s.memUsed = 1e9 * double(i + 2);
                                        s.kelmRss = 2e8 + 1e7 * double(i);
                                        if (i % 4 != 1) s.swapUsed = 1e8 * double(i), s.swapTotal = 4e9;
                                        if (i != 2 && i != 9) s.cpu = 10.0 * double(i);
                                        if (i > 5) s.kelmCpu = double(i), s.kelmSelfCpu = 0.5;
                                      })},
      {"values past either end of the scale", answer(9,
                                                     [](std::size_t i, cm::Sample& s) {
                                                       const double cpu[] = {150, -20, 0, 40, 1e300, 100, 0, 60, 70};
                                                       s.cpu = cpu[i];
                                                       s.memUsed = i == 5 ? 20e9 : 8e9;
                                                       s.swapUsed = i == 2 ? -1e9 : 1e9;
                                                     })},
      {"many samples a column, with gaps inside columns and across them",
       answer(kc::kMaxMetricsSamples,
              [](std::size_t i, cm::Sample& s) {
                const double wave = 0.5 + 0.4 * std::sin(double(i) / 40);
                if (i % 97 != 5) s.memUsed = 16e9 * wave;
                s.kelmRss = 4e8 * wave, s.swapUsed = 4e8 * wave, s.cpu = 100 * wave;
                if (i % 3000 > 200) s.kelmCpu = 20 * wave;
                if (i == 4'321) s.cpu = 100.0;
              })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = kc::json::to_json(c.metrics);
    kelm::testkit::Served agent([&](kelm::httpd::ResponseWriter& w, kelm::httpd::Request& r) {
      w.header().set("content-type", "application/json");
      w.write_header(r.path == "/api/metrics" ? 200 : 404);
      w.write(r.path == "/api/metrics" ? body : R"({"error":"not here"})");
    });
    kc::AgentRecord rec;
    rec.port = static_cast<std::uint16_t>(agent.server->port());
    rec.token = "tok";
    ui::test::TestApp t;
    auto view = new_metrics_view("box", fixed(kc::loopback_target(rec)), t.app, t.exec, nullptr);
    ui::AppWindow& w = t.open([&](ui::AppWindow& win) { return render_metrics_view(view, win); }, {1000, 800});
    const std::uint64_t read_before = samples_read();
    ASSERT_TRUE(desk_test::eventually(t, [&] { return view.read(t.app).metrics != nullptr; }))
        << view.read(t.app).metrics_error.value_or("");
    painted_paths(w);  // the charts' width lands
    std::vector<float> drawn;
    const std::vector<float> frame = painted_paths(w);
    EXPECT_EQ(samples_read(), read_before) << "samples read into lines on the window's thread";
    for (std::size_t i = 0; i < frame.size(); i += 6) drawn.insert(drawn.end(), {frame[i], frame[i + 1]});
    const std::vector<float> want = charts_from_samples(w, c.metrics);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(drawn, want);
  }
}

TEST(MetricsState, AFailureKeepsTheLastGoodRead) {
  MetricsState v;
  kc::MetricsRead good;
  good.metrics.samples = {sample(1), sample(2)};
  good.ptys = kc::ptys::Ptys{};
  apply_metrics_answer(v, good);
  ASSERT_TRUE(v.metrics && v.ptys);
  EXPECT_FALSE(v.metrics_error);

  apply_metrics_answer(v, kc::fail(kc::status_error(404)));
  EXPECT_EQ(v.metrics_error, "This machine's kelm does not report metrics (too old, or Windows). `kelm upgrade` there.");
  apply_metrics_answer(v, kc::fail(kc::error_with_cause("kelm is not running on this machine", kc::Error{"gone"})));
  EXPECT_EQ(v.metrics_error, "Could not read the metrics: kelm is not running on this machine: gone");
  apply_metrics_answer(v, kc::fail(stopped_error()));
  EXPECT_EQ(v.metrics_error, "Could not read the metrics: stopped");
  EXPECT_EQ(v.metrics->samples.size(), 2u);
  EXPECT_TRUE(v.ptys);

  // A good read without pty use removes the row an earlier read showed.
  good.ptys.reset();
  good.metrics.samples = {sample(3)};
  apply_metrics_answer(v, good);
  EXPECT_FALSE(v.metrics_error);
  EXPECT_FALSE(v.ptys);
  EXPECT_EQ(v.metrics->samples.size(), 1u);
}

// The share's agent on loopback, with this token.
kc::ApiTarget share_target(const desk_test::Share& share, const std::string& token) {
  kc::AgentRecord rec;
  rec.port = share.agent_json().value("port", 0);
  rec.token = token;
  return kc::loopback_target(rec);
}

// A share of this build's kelm, read as the tab reads it.
class MetricsShare : public ::testing::Test, public desk_test::Share {
 protected:
  void SetUp() override { start("bars"); }
  void TearDown() override { stop(); }
  kc::ApiTarget target(const std::string& token) const { return share_target(*this, token); }
  std::string token() const { return agent_json().value("token", ""); }
};

TEST_F(MetricsShare, ReadsTheSamplesAndThePtyUse) {
  auto t = target(token());
  auto r = kc::run_blocking(kc::read_metrics_job(fixed(t)));
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r) << r->error().chain();
  EXPECT_TRUE((*r)->ptys) << "this build's kelm counts its ptys";
  EXPECT_GT((*r)->ptys->max, 0u);
}

TEST_F(MetricsShare, AnExpiredTargetIsAskedAfreshOnceForTheMetricsOnly) {
  struct Case {
    bool fresh_good;
    std::string error;
  } cases[] = {{true, ""}, {false, "Could not read the metrics: HTTP 401"}};
  for (auto& c : cases) {
    auto stale = target("expired");
    auto fresh = target(c.fresh_good ? token() : "still-expired");
    auto asked = std::make_shared<std::atomic<int>>(0);
    auto conn = kc::make_connector([=](bool f) -> kc::Task<kc::Result<kc::ApiTarget>> {
      if (f) ++*asked;
      co_return f ? fresh : stale;
    });
    MetricsState v;
    auto r = kc::run_blocking(kc::read_metrics_job(conn));
    ASSERT_TRUE(r);
    apply_metrics_answer(v, std::move(*r));
    EXPECT_EQ(*asked, 1) << c.fresh_good;
    EXPECT_EQ(v.metrics_error.value_or(""), c.error);
    EXPECT_EQ(v.metrics != nullptr, c.fresh_good);
    // Version and health went to the stale target, which the agent refused.
    EXPECT_FALSE(v.ptys);
  }
}

TEST(MetricsRead, AnAgentWithoutMetricsAndOneWithoutPtyUse) {
  std::atomic<int> health{0};
  kelm::testkit::Served old([&](kelm::httpd::ResponseWriter& w, kelm::httpd::Request& r) {
    w.header().set("content-type", "application/json");
    if (r.path == "/api/version") {
      w.write_header(200);
      w.write(R"({"version":"0.9.0","ptys":0})");
    } else if (r.path == "/api/metrics" && r.header.get("x-old") == "") {
      w.write_header(200);
      std::string body = R"({"every":5000,"window":600000,"machine":{"cpus":2},"samples":[)";
      for (int i = 0; i < 10'002; ++i) body += (i ? "," : "") + fmt::format(R"({{"at":{}}})", i);
      w.write(body + "]}");
    } else {
      if (r.path == "/api/health") ++health;
      w.write_header(404);
      w.write(R"({"error":"not here"})");
    }
  });
  kc::AgentRecord rec;
  rec.port = static_cast<std::uint16_t>(old.server->port());
  rec.token = "tok";
  auto t = kc::loopback_target(rec);
  auto r = kc::run_blocking(
      kc::read_metrics_job(fixed(t)));
  ASSERT_TRUE(r && *r) << (*r).error().chain();
  EXPECT_FALSE((*r)->ptys);
  EXPECT_EQ(health, 0) << "version level 0 asks no health";
  ASSERT_EQ((*r)->metrics.samples.size(), kc::kMaxMetricsSamples);
  EXPECT_EQ((*r)->metrics.samples.back().at, 10'001) << "the newest are kept";
}

TEST(MetricsRead, ANotFoundAnswerGivesTheUpgradeSentence) {
  kelm::testkit::Served none([](kelm::httpd::ResponseWriter& w, kelm::httpd::Request&) {
    w.header().set("content-type", "text/plain");
    w.write_header(404);
    w.write("404 page not found\n");
  });
  kc::AgentRecord rec;
  rec.port = static_cast<std::uint16_t>(none.server->port());
  auto t = kc::loopback_target(rec);
  MetricsState v;
  auto r = kc::run_blocking(
      kc::read_metrics_job(fixed(t)));
  ASSERT_TRUE(r);
  apply_metrics_answer(v, std::move(*r));
  EXPECT_EQ(v.metrics_error, "This machine's kelm does not report metrics (too old, or Windows). `kelm upgrade` there.");
}

// The tab as desk-metrics draws it over a real share: the title, the
// captions once two samples are in, the Terminals text the agent's health
// gives, and a background window that reads nothing.
class MetricsTab : public desk_test::DeskShare {
 protected:
  void SetUp() override { start_share("bars"); }
  void TearDown() override { stop_share(); }
  bool has_text(const std::string& want) {
    for (auto& line : send("texts"))
      for (auto& t : line["texts"])
        if (t == want) return true;
    return false;
  }
};

TEST_F(MetricsTab, ShowsTheMachineAndReadsOnlyWhileActive) {
  desk.emplace(std::vector<std::string>{DESK_METRICS, "--label", "box"}, env(), dir.string());
  ASSERT_TRUE(desk->started());
  auto s = state();
  EXPECT_EQ(s["machine_label"], "box");
  EXPECT_TRUE(has_text("box · last 10 minutes"));
  EXPECT_TRUE(s["metrics_error"].is_null()) << s.dump();

  // The agent samples every 5 s: the sections come with its second sample.
  ASSERT_TRUE(desk_test::eventually([&] {
    send("advance 5000");
    s = state();
    return s["metrics"].is_object() && s["metrics"]["samples"].get<int>() >= 2;
  }, std::chrono::seconds(30))) << s.dump();
  EXPECT_FALSE(has_text("Reading…"));
  std::string memory = s["captions"]["memory"];
  // "{used} of {total}", each in GB with one decimal or in whole MB.
  auto is_size = [](const std::string& t) {
    auto sp = t.find(' ');
    if (sp == std::string::npos || (t.substr(sp) != " GB" && t.substr(sp) != " MB")) return false;
    std::string n = t.substr(0, sp);
    return !n.empty() && n.find_first_not_of("0123456789.") == std::string::npos &&
           (t.substr(sp) == " MB" ? n.find('.') == std::string::npos : n.size() > 2 && n[n.size() - 2] == '.');
  };
  auto of = memory.find(" of ");
  ASSERT_NE(of, std::string::npos) << memory;
  EXPECT_TRUE(is_size(memory.substr(0, of))) << memory;
  EXPECT_TRUE(is_size(memory.substr(of + 4, memory.find(" · ") - of - 4))) << memory;
  EXPECT_TRUE(has_text(memory));
  EXPECT_TRUE(has_text("Memory") && has_text("Swap") && has_text("CPU"));

  // The Terminals text is the health answer's pty use, as the core words it.
  auto health = kc::run_blocking(kc::get_health(share_target(*this, agent_json().value("token", ""))));
  ASSERT_TRUE(health && *health && (*health)->ptys);
  auto [line, ghosts] = kc::pty_usage_line(*(*health)->ptys);
  EXPECT_EQ(s["terminals"], line);
  EXPECT_TRUE(has_text(line));
  EXPECT_EQ(send("click review-ghosts").empty(), !ghosts);

  // A background window reads nothing, so a stopped agent goes unseen until
  // the window is active again; the failure keeps what was read.
  send("activate off");
  run({KELM_BIN, "stop"});
  for (int i = 0; i < 3; ++i) send("advance 5000");
  EXPECT_TRUE(state()["metrics_error"].is_null());
  send("activate on");
  send("advance 5000");
  s = state();
  EXPECT_TRUE(s["metrics_error"].is_string()) << s.dump();
  EXPECT_TRUE(s["metrics"].is_object());
  EXPECT_TRUE(has_text("Memory"));
  send("quit");
}

// The tab in the workspace: the machine card's Metrics entry opens one
// metrics tab that draws the page, and a second click opens no second one.
TEST_F(MetricsTab, TheMachineCardOpensOneTab) {
  std::ofstream(home / "desktop" / "settings.json") << R"({"sidebarOpen":true,"sidebarWidth":300})";
  start_desk();
  send("resize 1280 800");
  auto elements = [&] {
    auto lines = send("dump");
    return lines.empty() ? nlohmann::json::array() : lines[0]["elements"];
  };
  auto has = [](const nlohmann::json& els, const std::string& id) {
    for (auto& e : els)
      if (e["id"] == id) return true;
    return false;
  };
  ASSERT_TRUE(desk_test::soon([&] {
    send("advance 3000");
    return has(elements(), "metrics-local");
  }));
  auto tabs = [&] {
    int n = 0;
    for (auto& line : send("state"))
      if (line.contains("state"))
        for (auto& t : line["state"]["tabs"]) n += t.value("kind", "") == "metrics";
    return n;
  };
  send("click metrics-local");
  ASSERT_TRUE(desk_test::soon([&] {
    send("advance 100");
    return has(elements(), "metrics");
  }));
  EXPECT_EQ(tabs(), 1);
  send("click metrics-local");
  EXPECT_EQ(tabs(), 1);
  send("quit");
}

}  // namespace
