// The changes view's cost: a headless frame (build, layout and paint) with
// a file of 3,000 or 30,000 lines selected, every line of it changed, p50
// and p99 beside a 16.7 ms frame.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "desktop/app/shell/start.hpp"
#include "desktop/app/shell/themes.hpp"
#include "desktop/app/testkit/rounds.hpp"
#include "desktop/app/views/changes/changes_view.hpp"
#include "desktop/kit/input.hpp"
#include "desktop/ui/test/testkit.hpp"

namespace {

using namespace varlith;
namespace kc = varlith::core;
namespace git = varlith::core::git;

// Initialized before main runs, so this call is done before any benchmark starts the app.
const std::string private_home = desk_bench::private_home("changes-bench-home");

// Makes a diff of one large file in a single hunk, as pairs of a deleted and an added line. 3000
// gives half = 1500, the header "@@ -1,1500 +1,1500 @@" and 3000 lines; an odd count loses one.
git::GitDiff unstaged_diff(std::uint32_t lines) {
  const std::uint32_t half = lines / 2;
  git::DiffFile big{"src/big.cpp", "", "modified"};
  git::Hunk h{fmt::format("@@ -1,{0} +1,{0} @@", half), {}};
  for (std::uint32_t i = 1; i <= half; i++) {
    // A deleted line has only an old number and an added one only a new number. Both use i, since
    // each pair replaces a line in place.
    h.lines.push_back({"del", i, std::nullopt, fmt::format("  total += items[{}];", i)});
    h.lines.push_back({"add", std::nullopt, i, fmt::format("  total += weigh(items[{}], options.scale);", i)});
  }
  big.deletions = big.additions = half;
  big.hunks.push_back(std::move(h));
  git::GitDiff d;
  d.files.push_back(std::move(big));
  d.files.push_back(git::DiffFile{"README", "", "modified"});
  return d;
}

void BM_ChangesViewFrame(benchmark::State& state) {
  ui::test::TestApp t;
  start_app(t.app);
  apply_settings(t.app);
  kit::init(t.app);
  auto view = t.app.create<changes::ChangesView>(changes::ChangesView{});
  view.update(t.app, [&](changes::ChangesView& v, changes::Cx& cx) {
    changes::ChangesAnswer a{"%1", changes::load::Loaded{git::GitStatus{}, unstaged_diff(std::uint32_t(state.range(0))),
                                                               git::GitDiff{}}};
    // The answer is applied before the selection, so that the selected path is already among the
    // view's files. The false matches the "chg-false-" row looked up below.
    changes::apply_changes_answer(v, 1, kc::Result<changes::ChangesAnswer>(std::move(a)), cx);
    changes::select_changed_file(v, false, "src/big.cpp", cx);
  });
  ui::AppWindow& w = t.open([&](ui::AppWindow& win) { return changes::render_changes_view(view, win); }, {1280, 800});
  t.run_until_idle();
  // Without this check, a view that failed to show the diff would be timed as a very fast frame.
  // Both the diff and the file's row must be found.
  if (!w.find("changes-diff") || !w.find("chg-false-src/big.cpp")) {
    state.SkipWithError("the file's diff is not drawn");
    return;
  }
  desk_bench::time_frames(state, w);
}
// The second size is ten times the first, so comparing the two shows how far frame cost grows with
// file length. Each size runs for at least three seconds, which gives the percentiles more frames.
BENCHMARK(BM_ChangesViewFrame)->ArgName("lines")->Arg(3000)->Arg(30000)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
