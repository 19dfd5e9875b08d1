// The CI strip's costs: the hidden board's line built for 50 workflows of
// 20 jobs each (p50 and p99 of one build, beside a 16.7 ms frame), the open
// board of those runs (and of 500) with an overview of 16 checkouts drawn
// in a headless window (build, layout and paint), and one readable colour.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "desktop/app/testkit/rounds.hpp"
#include "desktop/app/views/ci/dark_palette.hpp"
#include "desktop/app/views/ci/status_icon.hpp"
#include "desktop/app/views/ci/strip.hpp"
#include "desktop/ui/test/testkit.hpp"

namespace {

using namespace varlith;
using namespace varlith::ci_board;

CiState big_state(int workflows = 50) {
  CiState s;
  ci::Board b;
  b.state = "ok", b.provider = "github", b.repo = "acme/widgets", b.branch = "main", b.pushed = false;
  for (int w = 0; w < workflows; w++) {
    ci::Workflow wf;
    wf.name = fmt::format("Workflow {}", w);
    ci::Run r;
    r.id = std::uint64_t(1000 + w), r.number = std::uint64_t(w), r.status = "in_progress";
    std::vector<ci::Job> jobs;
    for (int j = 0; j < 20; j++) {
      ci::Job job;
      job.id = std::uint64_t(w * 100 + j), job.name = fmt::format("job {}", j);
      job.status = j % 3 ? "completed" : "in_progress", job.conclusion = j % 5 ? "success" : "failure";
      job.step = ci::Step{1, "build", 4};
      job.startedAt = "2026-12-20T03:00:00Z";
      if (j % 3) job.completedAt = "2026-12-20T03:04:10Z";
      job.runner.kind = j % 2 ? "hosted" : "self-hosted";
      job.runner.labels = {"linux-x64"};
      jobs.push_back(job);
    }
    r.updatedAt = "2026-12-20T03:05:00Z";
    r.jobs = jobs;
    wf.run = r;
    b.workflows.push_back(wf);
  }
  b.root = "/src/widgets";
  s.board = b;
  return s;
}

// The big board as the focused pane's own checkout in an overview of 16:
// its group unfolded into the 50 runs, the other 15 one row each.
CiState big_state_with_overview(int workflows) {
  CiState s = big_state(workflows);
  s.pane = "%1";
  s.board_mark = 1;
  ci::Boards ov;
  ov.pane = "%1";
  for (int g = 0; g < 16; g++) {
    ci::Group grp;
    grp.board = g == 0 ? *s.board : ci::Board{};
    if (g > 0) {
      grp.board.state = "ok", grp.board.provider = "github", grp.board.repo = "acme/widgets";
      grp.board.root = fmt::format("/src/widgets-{}", g), grp.board.branch = fmt::format("agent/{}", g);
      grp.board.workflows = {s.board->workflows[std::size_t(g)]};
      grp.board.workflows[0].run->jobs.reset();
    }
    grp.project = "widgets", grp.pane = fmt::format("%{}", g + 1);
    grp.owners = {{fmt::format("agent {}", g), grp.pane, "cwd"}};
    ov.groups.push_back(std::move(grp));
  }
  s.overview = std::move(ov);
  return s;
}

void BM_RenderCiStrip(benchmark::State& state) {
  CiState s = big_state();
  core::state::Settings st;
  st.ciBoard = true;
  Palette p = dark_palette();
  ui::test::TestApp t;
  ui::AppWindow& w = t.open([](ui::AppWindow&) { return ui::div(); });
  KeyedRows rows(22);
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto e = render_ci_strip(s, st, {w, rows}, 4000, 0, p, Instant{}, {});
    benchmark::DoNotOptimize(e);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}
BENCHMARK(BM_RenderCiStrip);

// The open board under a window's pane area, as the workspace lays it out.
void BM_OpenBoardFrame(benchmark::State& state) {
  const int workflows = int(state.range(0));
  CiState s = big_state_with_overview(workflows);
  core::state::Settings st;
  st.ciBoard = true;
  st.ciBoardOpen = true;
  Palette p = dark_palette();
  ui::test::TestApp t;
  Instant now{};
  KeyedRows rows(22);
  ui::AppWindow& w = t.open(
      [&](ui::AppWindow& win) {
        ui::Element root = ui::div().flex_col().w(ui::pct(100)).h(ui::pct(100));
        root.child(ui::div().grow(1));
        if (auto strip = render_ci_strip(s, st, {win, rows}, 1280, 0, p, now, {}, 1797739200))
          root.child(std::move(*strip));
        return root;
      },
      {1280, 800});
  t.run_until_idle();
  // The title, 16 checkouts, the own one's note and the runs of 20 jobs: a line each.
  if (!w.find("ci-head-0") || rows.count() != std::size_t(1 + 1 + 16 + 1 + workflows * 21 + 1)) {
    state.SkipWithError("the board's rows are not drawn");
    return;
  }
  desk_bench::time_frames(state, w, [&] { now += std::chrono::milliseconds(16); });
}
BENCHMARK(BM_OpenBoardFrame)->ArgName("runs")->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_ContrastColor(benchmark::State& state) {
  Palette p = dark_palette();
  for (auto _ : state) benchmark::DoNotOptimize(contrast_color(p, p.success, 4.5f));
}
BENCHMARK(BM_ContrastColor);

}  // namespace

BENCHMARK_MAIN();
