// The What's new page's cost: a headless frame (build, layout and paint) of
// a feed of 500 releases, with p50 and p99 beside a 16.7 ms frame. The
// argument is how many of them are new since the version last seen: all
// 500 as cards with their Markdown notes, or 10 with the earlier ones below.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "desktop/app/shell/start.hpp"
#include "desktop/app/shell/themes.hpp"
#include "desktop/app/testkit/rounds.hpp"
#include "desktop/app/views/whats_new/whats_new_view.hpp"
#include "desktop/ui/test/testkit.hpp"

namespace {

using namespace varlith;
using namespace varlith::whats_new;

const std::string private_home = desk_bench::private_home("whats-new-bench-home");

// 0.1.0 to 0.1.499 newest first (the running version is 0.2.0), each with
// notes of a heading, a paragraph with a link and a list, and four changes.
std::vector<Release> feed() {
  std::vector<Release> out;
  for (int i = 499; i >= 0; i--) {
    Release r;
    r.version = fmt::format("0.1.{}", i);
    r.date = fmt::format("2026-{:02}-{:02}T10:00:00Z", 1 + i % 12, 1 + i % 28);
    r.title = fmt::format("Release {} with a title of some words", i);
    r.notes = fmt::format(
        "## Highlights\n\nThis release makes the **board** quicker and the page easier to read; see "
        "[the notes](https://example.com/notes/{}) for the rest.\n\n- one thing\n- another thing\n- `a command`\n",
        i);
    for (int c = 0; c < 4; c++) r.changes.push_back(fmt::format("Fixed: change {} of release {} in a sentence", c, i));
    out.push_back(std::move(r));
  }
  return out;
}

void BM_WhatsNewFrame(benchmark::State& state) {
  int fresh = int(state.range(0));
  ui::test::TestApp t;
  start_app(t.app);
  apply_settings(t.app);
  std::string last_seen = fresh == 500 ? "0.0.9" : fmt::format("0.1.{}", 499 - fresh);
  std::optional<WhatsNewEntity> view = new_whats_new_view(t.app, feed(), last_seen);
  ui::AppWindow& w = t.open([&](ui::AppWindow& win) { return render_whats_new(*view, win); }, {1280, 800});
  t.run_until_idle();
  // The head, the new cards, and after ten new ones the earlier ones' heading, five of them and "Show more".
  std::size_t rows = fresh == 500 ? 1 + 500 + 1 : 1 + 10 + 1 + 5 + 1 + 1;
  if (!w.find("notes-0.1.499") || view->read(t.app).rows->count() != rows) {
    state.SkipWithError("the page's cards are not drawn");
    return;
  }
  desk_bench::time_frames(state, w);
}
BENCHMARK(BM_WhatsNewFrame)->Arg(500)->Arg(10)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
