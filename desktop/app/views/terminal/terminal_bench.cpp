// Prepaint and paint of a full 200×60 screen of SGR-dense text, the frame a
// busy program gives the grid element every time it draws.
#include <benchmark/benchmark.h>

#include "desktop/app/views/terminal/element.hpp"
#include "desktop/ui/test/testkit.hpp"
#include "fmt/format.h"

using namespace varlith::terminal;

namespace {

// The view's initialiser uses the app and executor of t, so t has to stay declared before view.
struct Screen {
  ui::test::TestApp t;
  TerminalViewEntity view = start_local_shell(t.app, t.exec, "/");
  ui::Rect bounds{0, 0, 0, 0};

  Screen() {
    auto m = measure_cells(t.app.text(), "DejaVu Sans Mono", 13, 1.45f);
    bounds = {0, 0, 200 * m.cell_width, 60 * m.cell_height};
    std::string bytes = "\x1b[H";
    // Each row is 50 runs of four digits, each behind its own SGR sequence, so the screen holds
    // 3000 runs. At c = 8 that is foreground 0, background 2, bold since 8 % 3 is 2, then "0008".
    for (int r = 0; r < 60; r++) {
      for (int c = 0; c < 200; c += 4) bytes += fmt::format("\x1b[3{};4{}{}m{:04}", c % 8, (c / 4) % 8, (c % 3) ? ";1" : "", c);
      // No line break follows the last row, as it would scroll the first one off the screen.
      if (r + 1 < 60) bytes += "\r\n";
    }
    view.read(t.app).term_session.shared->with_terminal([&](term::Terminal& term, term::Processor&) {
      // The resize comes before the bytes, so that 200 characters fit one row without wrapping.
      term.resize(200, 60);
      term.feed(bytes);
    });
  }
};

void BM_PrepaintFullScreen(benchmark::State& state) {
  Screen s;
  for (auto _ : state) {
    auto layers = paint_terminal(s.view.read(s.t.app), s.bounds, s.t.app, true);
    benchmark::DoNotOptimize(layers);
    s.t.app.text().finish_frame();
  }
}
BENCHMARK(BM_PrepaintFullScreen)->Unit(benchmark::kMicrosecond)->Repetitions(20)->ReportAggregatesOnly(false);

void BM_PaintFullScreen(benchmark::State& state) {
  Screen s;
  // Built once outside the loop, so that the timing covers only the painting of ready layers.
  auto layers = paint_terminal(s.view.read(s.t.app), s.bounds, s.t.app, true);
  ui::Scene scene;
  ui::Atlas mono(ui::Atlas::Format::alpha8, 1024), color(ui::Atlas::Format::rgba8, 1024);
  for (auto _ : state) {
    scene.reset(1);
    ui::PaintContext cx{scene, s.t.app.text(), mono, color};
    paint_terminal_layers(layers, cx);
    benchmark::DoNotOptimize(scene.primitive_count());
  }
}
BENCHMARK(BM_PaintFullScreen)->Unit(benchmark::kMicrosecond)->Repetitions(20)->ReportAggregatesOnly(false);

}  // namespace

BENCHMARK_MAIN();
