// The upgrade card's cost: a headless frame (build, layout and paint) of
// the card over a window with 20 release blocks of Markdown notes and
// changes (and the line for the older releases), with p50 and p99 beside a
// 16.7 ms frame, for 25 releases since the running one and for 250; half
// the blocks have their changes unfolded.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "desktop/app/shell/start.hpp"
#include "desktop/app/shell/themes.hpp"
#include "desktop/app/testkit/rounds.hpp"
#include "desktop/app/views/cards/cards.hpp"
#include "desktop/ui/test/testkit.hpp"

namespace {

using namespace varlith;
using varlith::core::feeds::Release;

const std::string private_home = desk_bench::private_home("upgrade-card-bench-home");

void BM_UpgradeCardFrame(benchmark::State& state) {
  ui::test::TestApp t;
  start_app(t.app);
  apply_settings(t.app);
  std::vector<Release> releases;
  std::set<std::string> expanded;
  const int newest = int(state.range(0)) - 1;
  for (int i = newest; i >= 0; i--) {
    Release r;
    r.version = fmt::format("0.4.{}", i);
    r.date = "2026-12-01";
    r.title = fmt::format("kelm 0.4.{}", i);
    r.notes = fmt::format(
        "This release makes **orchestration** steadier; see [the notes](https://example.com/kelm/0.4.{}).\n\n"
        "- the watch engine reads less\n- hooks start sooner\n- `kelm orch history` pages\n",
        i);
    for (int c = 0; c < 3; c++) r.changes.push_back(fmt::format("Fixed: change {} of 0.4.{} in a sentence", c, i));
    if (i % 2) expanded.insert(r.version);
    releases.push_back(std::move(r));
  }
  std::string name = "studio", target = fmt::format("0.4.{}", newest);
  cards::UpgradeActions actions{{}, {}, {}, t.app.focus_handle()};
  ui::AppWindow& w = t.open(
      [&](ui::AppWindow& win) {
        return cards::render_upgrade_card({name, target, releases, expanded}, palette(win.app()), win, actions);
      },
      {1280, 800});
  t.run_until_idle();
  if (!w.find(fmt::format("upgrade-notes-0.4.{}", newest - 19)) || w.find(fmt::format("upgrade-notes-0.4.{}", newest - 20))) {
    state.SkipWithError("the card does not draw its 20 blocks");
    return;
  }
  desk_bench::time_frames(state, w);
}
BENCHMARK(BM_UpgradeCardFrame)->ArgName("releases")->Arg(25)->Arg(250)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
