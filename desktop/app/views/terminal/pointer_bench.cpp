// The pointer's work per event beside the 16.7 ms frame: the link under
// the pointer on every move over a 200-column screen with 10,000 lines of
// history (p50 and p99 of single calls), a find through the bar over
// 100,000 lines, a wheel turn to its prepared frame (over 10,000 lines of
// history and over 100,000), and the snapshot of a
// 10,000-line pane history.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include "desktop/app/views/terminal/pointer.hpp"
#include "desktop/core/session.hpp"
#include "desktop/ui/test/testkit.hpp"
#include "fmt/format.h"

using namespace varlith::terminal;

namespace {

// A local shell view on a 200 by 60 grid, filled with numbered lines and painted once, so that
// setup stays out of the timings. The app is declared before the view because the view is started
// from it and must be destroyed first.
struct Filled {
  ui::test::TestApp t;
  TerminalViewEntity view = start_local_shell(t.app, t.exec, "/");
  ui::Rect bounds;

  Filled(std::size_t history, std::size_t scrollback) {
    auto m = measure_cells(t.app.text(), "DejaVu Sans Mono", 13, 1.45f);
    // Exactly the 200 by 60 cells that the terminal is resized to below.
    bounds = {0, 0, 200 * m.cell_width, 60 * m.cell_height};
    view.update(t.app, [&](TerminalView& v, Vx&) { apply_emulation_options(v, {scrollback, term::CursorShape::Block}); });
    std::string bytes;
    for (std::size_t i = 0; i < history + 60; i++)
      bytes += fmt::format("{:06} see https://example.com/some/path/{} and docs/notes-{}.md:12 with words to fill the row "
                           "so that it runs on past the hundredth column of the screen {}\r\n",
                           i, i, i, i % 7 ? "" : "error");
    view.read(t.app).term_session.shared->with_terminal([&](term::Terminal& term, term::Processor&) {
      // Resized before the feed, so the text is laid out at 200 columns; the lines are shorter
      // than that and none of them wraps.
      term.resize(200, 60);
      term.feed(bytes);
    });
    (void)paint_terminal(view.read(t.app), bounds, t.app, true);
  }
};

// Sorts the caller's samples in place and adds no counters when there are none. With 2000 samples
// it takes indexes 1000 and 1980; with 5 or 40 samples the p99 is simply the slowest one.
void percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_LinkUnderPointer(benchmark::State& state) {
  Filled f(10000, 10000);
  const TerminalView& v = f.view.read(f.t.app);
  std::vector<double> us;
  int n = 0;
  for (auto _ : state) {
    // 37 shares no factor with 200, nor 11 with 60, so the steps visit all columns and all rows.
    // The pairs repeat after 600 calls, so 2000 calls go over the same cells more than three
    // times.
    const int col = (n * 37) % 200, row = (n * 11) % 60;
    n++;
    const auto a = std::chrono::steady_clock::now();
    auto link = link_under_pointer(v, col, row);
    // Each call is timed by itself because the percentiles need single samples, which the
    // library's own average does not keep.
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - a).count());
    benchmark::DoNotOptimize(link);
  }
  percentiles(state, us);
}
BENCHMARK(BM_LinkUnderPointer)->Unit(benchmark::kMicrosecond)->Iterations(2000);

void BM_FindOver100000Lines(benchmark::State& state) {
  // Filled adds 60 screen lines, so this feeds 100,000 lines in all, numbered 000000 to 099999.
  Filled f(100000 - 60, 100000);
  ui::AppWindow& w = f.t.open([](ui::AppWindow&) { return ui::div(); });
  f.view.update(f.t.app, [&](TerminalView& v, Vx& cx) { open_find_bar(v, &w, cx); });
  // The oldest line holds the only match: the search goes through all.
  f.view.read(f.t.app).term_session.shared->with_terminal([&](term::Terminal& term, term::Processor&) {
    term.feed("\x1b[H\x1b[2J");
  });
  std::vector<double> us;
  for (auto _ : state) {
    f.view.update(f.t.app, [&](TerminalView& v, Vx&) {
      // Emptying the query first makes the timed set_text a real change in each round; this part
      // and its idle run stay outside the clock.
      v.find_bar->input.update(f.t.app, [](kit::TextInput& in, ui::Context<kit::TextInput>& c) { in.set_text("", c); });
    });
    f.t.run_until_idle();
    const auto a = std::chrono::steady_clock::now();
    f.view.update(f.t.app, [&](TerminalView& v, Vx&) {
      v.find_bar->input.update(f.t.app, [](kit::TextInput& in, ui::Context<kit::TextInput>& c) { in.set_text("000000 ", c); });
    });
    // The clock stops only after the app is idle, so work that the new query queued is counted
    // too.
    f.t.run_until_idle();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - a).count());
    benchmark::DoNotOptimize(f.view.read(f.t.app).find_bar->current);
  }
  percentiles(state, us);
}
// Five rounds are few, so read the p99 here as the maximum.
BENCHMARK(BM_FindOver100000Lines)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_WheelTurnToFrame(benchmark::State& state) {
  const auto lines = std::size_t(state.range(0));
  Filled f(lines, lines);
  std::vector<double> us;
  int n = 0;
  for (auto _ : state) {
    // Turns alternate between 3 lines up and 3 down, so the view swings around one place instead
    // of wandering through the history. Whole lines leave nothing in the wheel remainder, and each
    // turn really scrolls.
    const float turn = (n++ % 2) ? -3.0f : 3.0f;
    const auto a = std::chrono::steady_clock::now();
    f.view.update(f.t.app, [&](TerminalView& v, Vx& cx) { on_wheel(v, {100, 100}, turn, false, 0, cx); });
    auto layers = paint_terminal(f.view.read(f.t.app), f.bounds, f.t.app, true);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - a).count());
    benchmark::DoNotOptimize(layers);
    // Ends the text frame after the sample is taken, so its cost is not in the result.
    f.t.app.text().finish_frame();
  }
  percentiles(state, us);
}
// Both sizes run the same turns, so a gap between the two results shows what a longer history
// costs per frame.
BENCHMARK(BM_WheelTurnToFrame)->ArgName("history")->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_SnapshotOf10000Lines(benchmark::State& state) {
  varlith::core::mux::PaneHistory h;
  h.width = 200, h.height = 60, h.historySize = 10000;
  // 10,060 lines match the sizes set above: 10,000 of history and 60 of screen. The text is built
  // once, before the timed loop.
  for (int i = 0; i < 10060; i++) h.text += fmt::format("{:06} a line of a pane's history with some words in it\n", i);
  for (auto _ : state) benchmark::DoNotOptimize(varlith::core::pane_snapshot(h, 10000));
}
BENCHMARK(BM_SnapshotOf10000Lines)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
