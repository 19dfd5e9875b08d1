// The metrics page: the title with the memory level, the last error, the
// three sections with their captions and charts, and the Terminals row.
#include <fmt/format.h>

#include <array>
#include <span>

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

void metric_series_triangles(const ui::Rect& bounds, std::size_t n, const std::vector<MetricSeries>& series,
                             float scale, std::vector<SeriesTriangles>& out) {
  // The lines of the chart last painted on this thread: their room stays
  // for the next.
  thread_local std::vector<ThinnedSeries> thinned;
  thin_series(bounds, n, series, thinned);
  std::size_t pieces = 0;
  auto piece = [&](ui::Color color) -> SeriesTriangles& {
    if (pieces == out.size()) out.emplace_back();
    SeriesTriangles& t = out[pieces++];
    t.points.clear();
    t.coverage.clear();
    t.color = color;
    return t;
  };
  const float base = series_point(bounds, n, 0, 0).y;
  for (std::size_t k = 0; k < series.size(); ++k) {
    const MetricSeries& s = series[k];
    const ThinnedSeries& line = thinned[k];
    std::size_t begin = 0;
    for (const auto& run : line.runs) {
      if (run.b >= n) break;
      const std::span<const ui::Point> top(line.points.data() + begin, run.end - begin);
      begin = run.end;
      if (s.filled && run.b > run.a) {
        ui::Color c = s.color;
        c.a *= 0.1f;
        ui::area_triangles(top, base, piece(c).points);
      }
      ui::Path path;
      path.move_to(top.front());
      if (run.a == run.b) path.line_to({top.front().x + 1.5f, top.front().y});
      for (std::size_t i = 1; i < top.size(); ++i) path.line_to(top[i]);
      SeriesTriangles& stroke = piece(s.color);
      ui::stroke_triangles(path, {1, {}}, scale, stroke.points, stroke.coverage);
    }
  }
  out.resize(pieces);
}

void paint_metric_series(const ui::Rect& bounds, std::size_t n, const std::vector<MetricSeries>& series,
                         ui::Scene& scene) {
  std::vector<SeriesTriangles> triangles;
  metric_series_triangles(bounds, n, series, scene.scale(), triangles);
  for (const auto& t : triangles) scene.add_triangles(t.points, t.color, t.coverage);
}

ui::Element metric_chart(ui::App& app, std::string id, std::shared_ptr<const kit::AreaChart> axis,
                         const std::string& axis_key, std::shared_ptr<ChartPaint> chart,
                         std::shared_ptr<float> width) {
  float w = *width > 0 ? *width : kFirstChartWidth;
  std::size_t n = axis->size();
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
                     metric_series_triangles(b, n, *chart->series, scale, chart->triangles);
                     chart->box = b, chart->scale = scale;
                   }
                   for (const auto& t : chart->triangles) cx.scene.add_triangles(t.points, t.color, t.coverage);
                 })
                 .absolute()
                 .top(px(0))
                 .left(px(0))
                 .size(ui::pct(100), ui::pct(100)));
}

// What the charts of one answer need, made once for it: the time axis
// and each chart's series with what they last painted. A new answer or
// new colours make it anew.
struct ChartsMemo {
  std::shared_ptr<const cm::Metrics> metrics;
  std::shared_ptr<const ReadLines> lines;
  std::array<ui::Color, 6> colors;
  std::uint64_t serial = 0;
  std::shared_ptr<const kit::AreaChart> axis;
  std::shared_ptr<ChartPaint> memory, swap, cpu;
};

namespace {

bool same_color(const ui::Color& a, const ui::Color& b) { return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a; }

bool memo_holds(const ChartsMemo& m, const MetricsView& v, const std::array<ui::Color, 6>& colors) {
  for (std::size_t i = 0; i < colors.size(); i++)
    if (!same_color(m.colors[i], colors[i])) return false;
  // An answer is never changed in place: the same one is the same pointer.
  return m.metrics == v.metrics && m.lines == v.lines;
}

// A chart's series; none when its first line has no value anywhere, as
// then the chart is not drawn. The chart it follows gives its triangles'
// lists, which keep their room: a read paints as many again.
std::shared_ptr<ChartPaint> chart_paint(std::vector<MetricSeries> series, const std::shared_ptr<ChartPaint>& last) {
  if (!has_value(series.front())) return nullptr;
  auto c = std::make_shared<ChartPaint>();
  c->series = std::make_shared<const std::vector<MetricSeries>>(std::move(series));
  if (last) {
    c->triangles = std::move(last->triangles);
    // Painted again, the chart it took them from works them out anew.
    last->scale = 0;
  }
  return c;
}

std::shared_ptr<const ChartsMemo> charts_memo(const MetricsView& v, const std::array<ui::Color, 6>& colors) {
  std::shared_ptr<ChartsMemo>& slot = *v.charts;
  if (slot && memo_holds(*slot, v, colors)) return slot;
  static std::uint64_t serials = 0;
  auto m = std::make_shared<ChartsMemo>();
  m->metrics = v.metrics;
  m->colors = colors;
  m->serial = ++serials;
  // The lines were read with the answer; labels are written only for the
  // points the axis shows.
  const std::shared_ptr<const ReadLines>& read = v.lines;
  m->lines = read;
  const std::shared_ptr<const std::vector<std::size_t>> kept(read, &read->kept);
  kit::AreaChart axis;
  axis.points = read->points;
  axis.label_of = [metrics = v.metrics, kept](std::size_t i) {
    return age_label(metrics->samples.back().at, metrics->samples[kept->empty() ? i : (*kept)[i]].at);
  };
  axis.tick_margin = 24;
  // Past a label's width apart the labels would lie over each other, and
  // at thousands of points lay out thousands of texts no one can read.
  axis.min_tick_gap = kMinLabelGap;
  // The axis's series sets only the scale, 100 at the top, and is drawn in
  // no colour: one point of 100 sets it as one at every point would.
  axis.series.push_back({{100.0f}, ui::Color{0, 0, 0, 0}, ui::Color{0, 0, 0, 0}, false});
  m->axis = std::make_shared<const kit::AreaChart>(std::move(axis));
  // A chart's lines, only the first filled; each line is in one chart.
  const std::shared_ptr<ChartsMemo> last = slot;
  auto chart_of = [&](std::initializer_list<std::pair<Line, ui::Color>> lines,
                      std::shared_ptr<ChartPaint> ChartsMemo::*chart) {
    std::vector<MetricSeries> series;
    for (const auto& [line, color] : lines)
      series.push_back({{}, color, series.empty(), {read, &read->lines[std::size_t(line)]}});
    return chart_paint(std::move(series), last ? (*last).*chart : nullptr);
  };
  // colors: memory, kelm, kelm itself, cpu, accent 4, accent 5.
  m->memory = chart_of(
      {{Line::memory_used, colors[0]}, {Line::kelm_memory, colors[1]}, {Line::kelm_self_memory, colors[2]}},
      &ChartsMemo::memory);
  m->swap = chart_of({{Line::swap_used, colors[4]}, {Line::swap_mark, colors[5]}}, &ChartsMemo::swap);
  m->cpu = chart_of({{Line::cpu, colors[3]}, {Line::kelm_cpu, colors[1]}, {Line::kelm_self_cpu, colors[2]}},
                    &ChartsMemo::cpu);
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
      if (!c) return false;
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
