// The ghost shells page's cost: a headless frame (build, layout and paint)
// of a machine with 2,000 or 20,000 ghost shells in 40 folders, every
// folder unfolded, with p50 and p99 beside a 16.7 ms frame.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "desktop/app/shell/start.hpp"
#include "desktop/app/shell/themes.hpp"
#include "desktop/app/testkit/rounds.hpp"
#include "desktop/app/views/ghosts/render.hpp"
#include "desktop/ui/test/testkit.hpp"

namespace {

using namespace varlith;
using namespace varlith::ghosts;

const std::string private_home = desk_bench::private_home("ghosts-bench-home");

constexpr std::int64_t kScannedAt = 1797739200000;  // 2026-12-20 04:00 UTC

GhostsState big_state(int shells) {
  std::vector<kp::Ghost> rows;
  for (int i = 0; i < shells; i++) {
    kp::Ghost g;
    g.tty = fmt::format("/dev/pts/{}", i);
    g.cwd = fmt::format("/home/dev/src/project-{}", i % 40);
    g.argv = i % 7 ? "-bash" : "/usr/bin/python3 -m http.server 8000";
    g.procs = std::uint32_t(1 + i % 3);
    g.pids = {100000 + i, 200000 + i};
    g.ageSec = 600 + i * 37;
    g.startedAt = kScannedAt - g.ageSec * 1000;
    rows.push_back(std::move(g));
  }
  kp::PtysAnswer a;
  a.supported = true;
  a.ptys = kp::Ptys{.max = 65536, .used = std::uint32_t(shells + 100), .level = "ok"};
  a.ghosts = kp::GhostList{.scannedAt = kScannedAt, .ttys = std::move(rows), .shells = std::uint32_t(shells)};
  GhostsState s;
  s.machine_name = "box";
  apply_scan(s, std::move(a));
  return s;
}

void BM_GhostsPageFrame(benchmark::State& state) {
  ui::test::TestApp t;
  start_app(t.app);
  apply_settings(t.app);
  const int shells = int(state.range(0));
  GhostsState s = big_state(shells);
  ui::FocusHandle focus = t.app.focus_handle(), dialog = t.app.focus_handle();
  GhostsRows rows;
  ui::AppWindow& w = t.open(
      [&](ui::AppWindow& win) {
        return render_ghosts_root(s, rows, win, focus, dialog, palette(win.app()), settings(win.app()).fontFamily,
                                  kScannedAt + 120000, {});
      },
      {1280, 800});
  t.run_until_idle();
  // The page's head, 40 folders and the shells, each a row of the list.
  if (!w.find("ghost-clean-all") || rows.state().handle().rows().count != std::size_t(1 + 40 + shells + 1)) {
    state.SkipWithError("the page's rows are not drawn");
    return;
  }
  desk_bench::time_frames(state, w);
}
BENCHMARK(BM_GhostsPageFrame)->ArgName("shells")->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
