// The metrics page: the title with the memory level, the last error, the
// three sections with their captions and charts, and the Terminals row.
#include <fmt/format.h>

#include <array>

#include "desktop/app/shell/color.hpp"
#include "desktop/app/shell/palette.hpp"
#include "desktop/app/shell/quiet_button.hpp"
#include "desktop/app/views/metrics/metrics_page.hpp"
#include "desktop/app/views/metrics/metrics_view.hpp"
#include "desktop/core/ghosts.hpp"
#include "desktop/kit/chart.hpp"
#include "desktop/kit/theme.hpp"
#include "desktop/ui/core/window.hpp"
#include "desktop/ui/render/path.hpp"

namespace varlith::metrics {

namespace {

using ui::px;
using ui::rems;

// The chart's width before its first layout.
constexpr float kFirstChartWidth = 600;
// The least room between two time labels (px): at ten minutes of one
// sample a second every 24th sample's label stays on a chart this wide.
constexpr float kMinLabelGap = 24;

struct ChartColors {
  ui::Color memory, cpu, kelm, kelm_self;
};

ChartColors chart_colors(bool dark) {
  if (dark) return {ui::Color::hex(0xFCD37D), ui::Color::hex(0x4DD3FC), ui::Color::hex(0xFA8BA7), ui::Color::hex(0xF979E8)};
  return {ui::Color::hex(0xB58E35), ui::Color::hex(0x0082A1), ui::Color::hex(0xDF7390), ui::Color::hex(0xD657C5)};
}

}  // namespace

std::vector<MetricSeries> chart_series(ChartValues values, ui::Color first, ui::Color second, ui::Color third) {
  return {{std::move(values.first), first, true}, {std::move(values.second), second, false},
          {std::move(values.third), third, false}};
}

std::vector<SeriesTriangles> metric_series_triangles(const ui::Rect& bounds, std::size_t n,
                                                     const std::vector<MetricSeries>& series, float scale) {
  std::vector<SeriesTriangles> out;
  for (const auto& s : series) {
    for (auto [a, b] : value_runs(s.values)) {
      if (b >= n) break;
      const std::vector<ui::Point> top = run_points(bounds, n, s.values, a, b);
      if (s.filled && b > a) {
        ui::Color c = s.color;
        c.a *= 0.1f;
        out.push_back({ui::area_triangles(top, series_point(bounds, n, a, 0).y), {}, c});
      }
      ui::Path line;
      line.move_to(top.front());
      if (a == b) line.line_to({top.front().x + 1.5f, top.front().y});
      for (std::size_t i = 1; i < top.size(); ++i) line.line_to(top[i]);
      SeriesTriangles stroke{{}, {}, s.color};
      ui::stroke_triangles(line, {1, {}}, scale, stroke.points, stroke.coverage);
      out.push_back(std::move(stroke));
    }
  }
  return out;
}

void paint_metric_series(const ui::Rect& bounds, std::size_t n, const std::vector<MetricSeries>& series,
                         ui::Scene& scene) {
  for (const auto& t : metric_series_triangles(bounds, n, series, scene.scale()))
    scene.add_triangles(t.points, t.color, t.coverage);
}

ui::Element metric_chart(ui::App& app, std::string id, std::shared_ptr<const kit::AreaChart> axis,
                         const std::string& axis_key, std::shared_ptr<ChartPaint> chart,
                         std::shared_ptr<float> width) {
  float w = *width > 0 ? *width : kFirstChartWidth;
  std::size_t n = axis->labels.size();
  // Every 24th label is a text of its own, hundreds of them at thousands
  // of samples: laid out again only when the labels or the width change
  // (the text size is the layout's own key).
  std::string key = fmt::format("{}:{}", axis_key, w);
  return ui::div()
      .id(std::move(id))
      .w(ui::pct(100))
      .h(px(150))
      .child(kit::area_chart(app, "", std::move(axis), {w, 150}).layout_key(std::move(key)))
      .child(ui::canvas(
                 // The axis is laid out for the width the chart had last; a
                 // new width draws again.
                 [width](const ui::Rect& b, ui::AppWindow& window) {
                   if (b.w > 0 && b.w != *width) {
                     *width = b.w;
                     window.refresh();
                   }
                 },
                 // The series' triangles are worked out again only for a
                 // new box or scale: at thousands of samples they are most
                 // of the page's frame.
                 [n, chart = std::move(chart)](const ui::Rect& b, ui::PaintContext& cx) {
                   const float scale = cx.scene.scale();
                   if (!(b.x == chart->box.x && b.y == chart->box.y && b.w == chart->box.w && b.h == chart->box.h) ||
                       scale != chart->scale) {
                     chart->triangles = metric_series_triangles(b, n, *chart->series, scale);
                     chart->box = b, chart->scale = scale;
                   }
                   for (const auto& t : chart->triangles) cx.scene.add_triangles(t.points, t.color, t.coverage);
                 })
                 .absolute()
                 .top(px(0))
                 .left(px(0))
                 .size(ui::pct(100), ui::pct(100)));
}

// What the charts of one answer need, made once for it: the kept points,
// the time axis and each chart's series with what they last painted. A
// new answer or new colours make it anew.
struct ChartsMemo {
  std::vector<cm::Sample> samples;
  cm::MetricsMachine machine;
  std::array<ui::Color, 6> colors;
  std::uint64_t serial = 0;
  std::uint64_t read = 0;  // the view's reads when it was last found to hold
  std::shared_ptr<const kit::AreaChart> axis;
  std::shared_ptr<ChartPaint> memory, swap, cpu;
};

namespace {

bool same_color(const ui::Color& a, const ui::Color& b) { return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a; }

bool same_sample(const cm::Sample& a, const cm::Sample& b) {
  return a.at == b.at && a.cpu == b.cpu && a.load1 == b.load1 && a.memUsed == b.memUsed && a.swapUsed == b.swapUsed &&
         a.swapTotal == b.swapTotal && a.kelmRss == b.kelmRss && a.kelmProcs == b.kelmProcs &&
         a.kelmCpu == b.kelmCpu && a.kelmSelfRss == b.kelmSelfRss && a.kelmSelfProcs == b.kelmSelfProcs &&
         a.kelmSelfCpu == b.kelmSelfCpu;
}

bool memo_holds(const ChartsMemo& m, const MetricsView& v, const std::array<ui::Color, 6>& colors) {
  for (std::size_t i = 0; i < colors.size(); i++)
    if (!same_color(m.colors[i], colors[i])) return false;
  if (v.reads != 0 && m.read == v.reads) return true;
  const cm::Metrics& metrics = *v.metrics;
  const auto &a = m.machine, &b = metrics.machine;
  if (a.os != b.os || a.cpus != b.cpus || a.memTotal != b.memTotal || a.swapTotal != b.swapTotal) return false;
  if (m.samples.size() != metrics.samples.size()) return false;
  for (std::size_t i = 0; i < m.samples.size(); i++)
    if (!same_sample(m.samples[i], metrics.samples[i])) return false;
  return true;
}

std::shared_ptr<const ChartsMemo> charts_memo(const MetricsView& v, const std::array<ui::Color, 6>& colors) {
  std::shared_ptr<ChartsMemo>& slot = *v.charts;
  const cm::Metrics& metrics = *v.metrics;
  if (slot && memo_holds(*slot, v, colors)) {
    slot->read = v.reads;
    return slot;
  }
  static std::uint64_t serials = 0;
  auto m = std::make_shared<ChartsMemo>();
  m->samples = metrics.samples;
  m->machine = metrics.machine;
  m->colors = colors;
  m->serial = ++serials;
  m->read = v.reads;
  const auto& samples = m->samples;
  const KeptPoints kept = kept_points(samples);
  kit::AreaChart axis;
  axis.labels = kept.labels;
  axis.tick_margin = 24;
  // Past a label's width apart the labels would lie over each other, and
  // at thousands of points lay out thousands of texts no one can read.
  axis.min_tick_gap = kMinLabelGap;
  axis.series.push_back({std::vector<float>(kept.labels.size(), 100.0f), ui::Color{0, 0, 0, 0}, ui::Color{0, 0, 0, 0}, false});
  m->axis = std::make_shared<const kit::AreaChart>(std::move(axis));
  auto chart = [](std::vector<MetricSeries> series) {
    auto c = std::make_shared<ChartPaint>();
    c->series = std::make_shared<const std::vector<MetricSeries>>(std::move(series));
    return c;
  };
  // colors: memory, kelm, kelm itself, cpu, accent 4, accent 5.
  m->memory = chart(chart_series(memory_values(samples, kept, m->machine), colors[0], colors[1], colors[2]));
  auto swap = swap_values(samples, kept, m->machine);
  m->swap = chart({{std::move(swap.first), colors[4], true}, {std::move(swap.second), colors[5], false}});
  m->cpu = chart(chart_series(cpu_values(samples, kept), colors[3], colors[1], colors[2]));
  slot = m;
  return m;
}

}  // namespace

ui::Element render_metrics_view(const MetricsViewEntity& entity, ui::AppWindow& window) {
  ui::App& app = window.app();
  const MetricsView& v = entity.read(app);
  const kit::Theme& theme = kit::theme(app);
  const Palette p = palette(app);
  const DerivedAccents accents = derived_accents(app);
  const ui::Color accent0 = color_of(accents.muted_text), accent4 = color_of(accents.attention),
                  accent5 = color_of(accents.error);

  ui::Element page = ui::div()
                         .id("metrics")
                         .flex_col()
                         .size(ui::pct(100), ui::pct(100))
                         .p(rems(1.25f))
                         .gap(20)
                         .overflow_scroll();

  ui::Element header = ui::div().flex_row().items(ui::Align::center).gap(12);
  header.child(ui::text(fmt::format("{} · last 10 minutes", v.machine_label))
                   .id("metrics-title")
                   .text_size(rems(1.125f))
                   .text_color(theme.foreground));
  if (v.metrics && !v.metrics->samples.empty()) {
    if (auto level = memory_level(v.metrics->samples.back(), v.metrics->machine)) {
      ui::Color c = *level == MemoryLevel::Ok ? theme.success : *level == MemoryLevel::Low ? accent4 : theme.danger;
      header.child(ui::text(std::string(memory_level_text(*level)))
                       .id("metrics-badge")
                       .with([](ui::Style& s) { s.padding = {px(0), rems(0.5f), px(0), rems(0.5f)}; })
                       .rounded(6)
                       .border(1, c)
                       .text_size(rems(0.75f))
                       .text_color(c));
    }
  }
  page.child(std::move(header));
  if (v.metrics_error)
    page.child(ui::text(*v.metrics_error).id("metrics-error").text_size(rems(0.875f)).text_color(accent4));

  // Built before the sections, placed after them.
  std::optional<ui::Element> terminals;
  if (v.ptys) {
    auto [summary, ghosts] = core::pty_usage_line(*v.ptys);
    ui::Color level = v.ptys->level == "warn" ? accent4 : v.ptys->level == "critical" ? accent5 : color_of(p.muted_text);
    ui::Element row = ui::div().flex_row().items(ui::Align::center).gap(12);
    row.child(ui::text("Terminals").text_size(rems(0.875f)).text_color(color_of(p.text)));
    row.child(ui::text(summary).id("metrics-terminals").text_size(rems(0.75f)).text_color(level));
    if (ghosts)
      row.child(quiet_button("review-ghosts", "Review ghost shells", p, 0.375f)
                    .on_click([weak = entity.downgrade()](const ui::MouseEvent&, ui::EventContext& ecx) {
                      emit_review_ghost_shells(weak, ecx.app);
                    }));
    terminals = std::move(row);
  }

  if (!v.metrics) {
    page.child(ui::text("Reading…").id("metrics-waiting").text_size(rems(0.875f)).text_color(accent0));
  } else if (v.metrics->samples.size() < 2) {
    page.child(ui::text("Collecting: kelm takes a sample every few seconds.")
                   .id("metrics-waiting")
                   .text_size(rems(0.875f))
                   .text_color(accent0));
  } else {
    const auto& samples = v.metrics->samples;
    const auto& m = v.metrics->machine;
    const auto& newest = samples.back();
    const ChartColors cc = chart_colors(theme.mode == kit::Mode::dark);
    auto memo = charts_memo(v, {cc.memory, cc.kelm, cc.kelm_self, cc.cpu, accent4, accent5});
    const std::string axis_key = fmt::format("metrics-axis-{}", memo->serial);
    auto section = [&](std::string id, std::string title, std::string caption) {
      page.child(ui::div()
                     .flex_row()
                     .items(ui::Align::end)
                     .gap(12)
                     .child(ui::text(std::move(title)).text_size(rems(0.875f)).text_color(theme.foreground))
                     .child(ui::text(std::move(caption))
                                .id(id + "-caption")
                                .grow(1)
                                .min_w(px(0))
                                .text_size(rems(0.75f))
                                .text_color(accent0)));
    };
    auto chart = [&](std::string id, const std::shared_ptr<ChartPaint>& c) {
      if (value_runs(c->series->front().values).empty()) return false;
      page.child(metric_chart(app, std::move(id), memo->axis, axis_key, c, v.chart_width));
      return true;
    };
    section("metrics-memory", "Memory", memory_caption(newest, m));
    if (!chart("metrics-memory-chart", memo->memory)) page.child(ui::div());
    section("metrics-swap", "Swap", swap_caption(newest, m));
    chart("metrics-swap-chart", memo->swap);
    section("metrics-cpu", "CPU", cpu_caption(newest, m));
    chart("metrics-cpu-chart", memo->cpu);
  }
  if (terminals) page.child(std::move(*terminals));

  return ui::div()
      .size(ui::pct(100), ui::pct(100))
      .bg(theme.background)
      .track_focus(v.focus_handle)
      .child(std::move(page));
}

}  // namespace varlith::metrics
