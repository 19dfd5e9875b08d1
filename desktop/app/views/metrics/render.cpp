// The metrics page: the title with the memory level, the last error, the
// three sections with their captions and charts, and the Terminals row.
#include <fmt/format.h>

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

void paint_metric_series(const ui::Rect& bounds, std::size_t n, const std::vector<MetricSeries>& series,
                         ui::Scene& scene) {
  for (const auto& s : series) {
    for (auto [a, b] : value_runs(s.values)) {
      if (b >= n) break;
      const std::vector<ui::Point> top = run_points(bounds, n, s.values, a, b);
      if (s.filled && b > a) {
        ui::Color c = s.color;
        c.a *= 0.1f;
        scene.add_triangles(ui::area_triangles(top, series_point(bounds, n, a, 0).y), c);
      }
      ui::Path line;
      line.move_to(top.front());
      if (a == b) line.line_to({top.front().x + 1.5f, top.front().y});
      for (std::size_t i = 1; i < top.size(); ++i) line.line_to(top[i]);
      ui::stroke_path(scene, line, {1, {}}, s.color);
    }
  }
}

ui::Element metric_chart(ui::App& app, std::string id, const std::vector<std::string>& labels,
                         std::vector<MetricSeries> series, std::shared_ptr<float> width) {
  float w = *width > 0 ? *width : kFirstChartWidth;
  kit::AreaChart axis;
  axis.labels = labels;
  axis.tick_margin = 24;
  axis.series.push_back({std::vector<float>(labels.size(), 100.0f), ui::Color{0, 0, 0, 0}, ui::Color{0, 0, 0, 0}, false});
  std::size_t n = labels.size();
  return ui::div()
      .id(std::move(id))
      .w(ui::pct(100))
      .h(px(150))
      .child(kit::area_chart(app, "", std::move(axis), {w, 150}))
      .child(ui::canvas(
                 // The axis is laid out for the width the chart had last; a
                 // new width draws again.
                 [width](const ui::Rect& b, ui::AppWindow& window) {
                   if (b.w > 0 && b.w != *width) {
                     *width = b.w;
                     window.refresh();
                   }
                 },
                 [n, series = std::move(series)](const ui::Rect& b, ui::PaintContext& cx) {
                   paint_metric_series(b, n, series, cx.scene);
                 })
                 .absolute()
                 .top(px(0))
                 .left(px(0))
                 .size(ui::pct(100), ui::pct(100)));
}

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
    const KeptPoints kept = kept_points(samples);
    const ChartColors cc = chart_colors(theme.mode == kit::Mode::dark);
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
    auto chart = [&](std::string id, std::vector<MetricSeries> series) {
      if (value_runs(series[0].values).empty()) return false;
      page.child(metric_chart(app, std::move(id), kept.labels, std::move(series), v.chart_width));
      return true;
    };
    section("metrics-memory", "Memory", memory_caption(newest, m));
    if (!chart("metrics-memory-chart", chart_series(memory_values(samples, kept, m), cc.memory, cc.kelm, cc.kelm_self)))
      page.child(ui::div());
    section("metrics-swap", "Swap", swap_caption(newest, m));
    auto swap = swap_values(samples, kept, m);
    chart("metrics-swap-chart", {{std::move(swap.first), accent4, true}, {std::move(swap.second), accent5, false}});
    section("metrics-cpu", "CPU", cpu_caption(newest, m));
    chart("metrics-cpu-chart", chart_series(cpu_values(samples, kept), cc.cpu, cc.kelm, cc.kelm_self));
  }
  if (terminals) page.child(std::move(*terminals));

  return ui::div()
      .size(ui::pct(100), ui::pct(100))
      .bg(theme.background)
      .track_focus(v.focus_handle)
      .child(std::move(page));
}

}  // namespace varlith::metrics
