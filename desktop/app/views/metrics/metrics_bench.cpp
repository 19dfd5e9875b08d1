// The metrics page's cost: a headless frame (build, layout and paint) of
// the page with its charts over an answer of 600 samples (ten minutes at
// one a second) and of 10,000 (the most an answer keeps), then ten and a
// hundred times that, p50 and p99 beside a 16.7 ms frame; and the frame right after a read brought a new
// answer, with the answer's applying.
#include <benchmark/benchmark.h>

#include <cmath>

#include "desktop/app/shell/start.hpp"
#include "desktop/app/shell/themes.hpp"
#include "desktop/app/testkit/rounds.hpp"
#include "desktop/app/views/metrics/metrics_view.hpp"
#include "desktop/ui/test/testkit.hpp"

namespace {

using namespace varlith;
using namespace varlith::metrics;
namespace km = varlith::core::metrics;

const std::string private_home = desk_bench::private_home("metrics-bench-home");

core::MetricsRead answer(int samples) {
  core::MetricsRead r;
  r.metrics.every = 1000;
  r.metrics.window = 600000;
  r.metrics.machine = {"linux", 16, 32e9, 8e9};
  std::int64_t newest = 1797739200000;
  for (int i = 0; i < samples; i++) {
    km::Sample s;
    s.at = newest - std::int64_t(samples - 1 - i) * 1000;
    double wave = 0.5 + 0.4 * std::sin(i / 40.0);
    s.cpu = 100 * wave, s.load1 = 16 * wave;
    s.memUsed = 32e9 * (0.3 + 0.5 * wave), s.swapUsed = 8e9 * 0.1 * wave, s.swapTotal = 8e9;
    s.kelmRss = 4e8 * wave, s.kelmProcs = 40, s.kelmCpu = 20 * wave;
    s.kelmSelfRss = 6e7, s.kelmSelfProcs = 1, s.kelmSelfCpu = 2 * wave;
    if (i % 97 == 5) s.memUsed.reset();  // a gap in the series
    r.metrics.samples.push_back(s);
  }
  r.ptys = core::ptys::Ptys{.max = 4096, .used = 120, .level = "ok"};
  return r;
}

struct Page {
  ui::test::TestApp t;
  std::optional<MetricsViewEntity> view;
  ui::AppWindow* w = nullptr;
  explicit Page(int samples) {
    start_app(t.app);
    apply_settings(t.app);
    MetricsView init;
    init.machine_label = "box";
    init.focus_handle = t.app.focus_handle();
    apply_metrics_answer(init, answer(samples));
    view = t.app.create<MetricsView>(std::move(init));
    w = &t.open([this](ui::AppWindow& win) { return render_metrics_view(*view, win); }, {1280, 800});
    t.run_until_idle();
    w->build_and_layout();  // the charts' width lands
    ui::Atlas mono(ui::Atlas::Format::alpha8, 1024), color(ui::Atlas::Format::rgba8, 1024);
    ui::Scene scene;
    w->paint(scene, mono, color);  // and the page is drawn once, as it is before any frame of its own
  }
  bool drawn() { return w->find("metrics-title") && !view->read(t.app).metrics_error; }
};

void BM_MetricsPageFrame(benchmark::State& state) {
  Page page(int(state.range(0)));
  if (!page.drawn()) {
    state.SkipWithError("the page is not drawn");
    return;
  }
  desk_bench::time_frames(state, *page.w);
}
BENCHMARK(BM_MetricsPageFrame)->ArgName("samples")->Arg(600)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// The frame after a read: the answer has a sample more at its end and one
// less at its start, as the page's poll finds every few seconds. The read
// job makes the answer with its lines off the window's thread; the
// window's thread applies it and draws the frame, both timed.
void BM_MetricsPageFrameAfterARead(benchmark::State& state) {
  Page page(int(state.range(0)));
  if (!page.drawn()) {
    state.SkipWithError("the page is not drawn");
    return;
  }
  core::MetricsRead next = answer(int(state.range(0)));
  std::optional<MetricsAnswer> made;
  desk_bench::time_frames(
      state, *page.w,
      [&] {
        auto& samples = next.metrics.samples;
        km::Sample s = samples.back();
        s.at += 1000;
        samples.erase(samples.begin());
        samples.push_back(s);
        made.emplace(next);
      },
      [&] {
        page.view->update(page.t.app, [&](MetricsView& v, auto&) { apply_metrics_answer(v, std::move(*made)); });
      });
}
BENCHMARK(BM_MetricsPageFrameAfterARead)->ArgName("samples")->Arg(600)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
