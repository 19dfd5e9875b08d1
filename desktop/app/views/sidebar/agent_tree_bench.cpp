// The agent tree of one coordinator leading 60 workers over three machines
// (20 each), with 20 subagents, among 500 agent rows, and of one leading
// 600 among about 5,000: the collections over the rows, and a frame of the
// window that draws the tree as the sidebar does, a list of its lines in a
// column 4,000 px tall (p50 and p99 beside a 16.7 ms frame); and the
// frames a window draws while nothing changes (0 expected).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "desktop/app/shell/themes.hpp"
#include "desktop/app/views/sidebar/agent_tree_rows.hpp"
#include "desktop/kit/keyed_rows.hpp"
#include "desktop/ui/test/testkit.hpp"

namespace {

using namespace varlith;
using namespace varlith::sidebar;
namespace model = varlith::workspace::model;
namespace agents = varlith::core::agents;

const RemoteTarget kStudio{"studio", "Studio"}, kAttic{"attic", "Attic"};

struct Fixture {
  model::AgentRows rows;
  model::Sessions sessions;
  model::Machines machines;
  model::Graphs graphs;
  // `workers` of the coordinator's, a third on each machine; the other
  // rows grow with them.
  explicit Fixture(int workers = 60) {
    // Multiplying first keeps the proportion in whole numbers: 60 workers give 20 a machine and
    // 439 others, 500 rows with the coordinator; 600 give 200 and 4,390, 4,991 in all. A count not
    // divisible by three loses its remainder.
    const int each = workers / 3, others = 439 * workers / 60;
    machines.account_machines = {{.slug = "studio", .name = "Studio"}, {.slug = "attic", .name = "Attic"}};
    auto row = [](std::string id, std::string session, std::int64_t window, std::string role, std::string parent) {
      AgentPane a;
      a.id = std::move(id), a.session = std::move(session), a.window = window, a.agent = "claude";
      a.state = window % 3 ? "idle" : "working";
      a.orch = agents::PaneOrch{.run = "r1", .role = std::move(role), .parent = std::move(parent)};
      return a;
    };
    auto& here = rows.agent_rows[LocalTarget{}];
    // The coordinator has to stay the first local row, since the drawing benchmarks take their
    // lead from index 0.
    here.push_back(row("%1", "main", 0, "coordinator", ""));
    here.back().subagents = agents::Subagents{};
    // Subagents alternate: even ones are running and have no last value, odd ones are done and
    // carry 5000 + i.
    for (int i = 0; i < 20; i++)
      here.back().subagents->items.push_back({fmt::format("s{}", i), "Explore", "look around", i % 2 ? "done" : "running",
                                              1000 + i, i % 2 ? std::optional<std::int64_t>(5000 + i) : std::nullopt});
    for (int i = 0; i < each; i++) {
      // Worker ids start far above those of the other rows, which run from 1000 to 5389 at 600
      // workers, so no two rows of a machine share an id.
      here.push_back(row(fmt::format("%{}", 100000 + i), "main", i + 1, "worker", "%1"));
      sessions.session_windows[{LocalTarget{}, "main"}].push_back({.index = i + 1, .name = fmt::format("w{}", i)});
    }
    // Both remote machines use the same pane ids, so only the machine tells their workers apart.
    // Their parent carries the prefix "here", the name tree() gives the local machine, where local
    // workers use the bare id.
    for (auto* m : {&kStudio, &kAttic})
      for (int i = 0; i < each; i++) rows.agent_rows[*m].push_back(row(fmt::format("%{}", 200000 + i), "s", i, "worker", "here/%1"));
    // The rest: agents of other sessions, some coordinating each other,
    // and some orphans.
    for (int i = 0; i < others; i++) {
      SavedTarget m = i % 3 == 0 ? SavedTarget{LocalTarget{}} : i % 3 == 1 ? SavedTarget{kStudio} : SavedTarget{kAttic};
      // The test for five goes first: row 5 names %1004, row 7 names here/%9999, and row 35 names
      // %1034 though seven divides it too. No row has the id %9999, and a row without a parent
      // becomes a coordinator.
      std::string parent = i % 5 == 0 ? fmt::format("%{}", 1000 + i - 1) : i % 7 == 0 ? "here/%9999" : "";
      rows.agent_rows[m].push_back(row(fmt::format("%{}", 1000 + i), fmt::format("o{}", i % 11), i, parent.empty() ? "coordinator" : "worker", parent));
    }
  }
  AgentTree tree() { return AgentTree{rows, sessions, machines, graphs, "here", "This machine", nullptr}; }
};

// Times each pass itself, because the library reports averages and the counters need percentiles.
// Storing the sample falls outside the measured span. The library may call a benchmark several
// times with growing iteration counts, and each call starts with an empty list.
template <class F>
void timed(benchmark::State& state, F&& f) {
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  // Both are picked by index from the sorted samples: of 200, p50 is number 100 and p99 number
  // 198, counted from zero.
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["frame_ms"] = 16.7;
}

void BM_CollectionsOverTheRows(benchmark::State& state) {
  Fixture fx(int(state.range(0)));
  AgentTree tree = fx.tree();
  // Gathered and sorted once before the timing, so the figures cover only the two collections.
  auto rows = all_pane_rows_sorted(tree);
  timed(state, [&] {
    // A fresh set for each pass, so that no pass starts with panes an earlier one has seen.
    SeenPanes seen;
    auto nodes = collect_worker_tree(tree, rows, PaneRef{LocalTarget{}, "%1"}, 4, seen);
    auto orphans = collect_orphaned_workers(tree, rows);
    benchmark::DoNotOptimize(nodes.size() + orphans.size());
  });
}
BENCHMARK(BM_CollectionsOverTheRows)->ArgName("workers")->Arg(60)->Arg(600)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The tree as the sidebar draws it: each line a row of a list, what the
// rows gather kept from frame to frame while they stay the same.
struct Drawn {
  // The window's view captures this object's address, so a Drawn must stay where it was built. The
  // app comes before the menus because they are created in it.
  Fixture fx;
  ui::test::TestApp t;
  ui::Entity<Menus> menus = t.app.create<Menus>();
  std::shared_ptr<AgentTreeFrame::Gathered> gathered = new_gathered_rows();
  KeyedRows listed{20};
  ui::AppWindow* w = nullptr;
  explicit Drawn(int workers = 60) : fx(workers) {
    w = &t.open(
        [this](ui::AppWindow& win) {
          AgentTree tree = fx.tree();
          // The clock is fixed at 9000, so nothing that depends on the time changes between
          // frames.
          AgentTreeFrame f{tree, 300, menus.read(t.app).tree_folds, menus.downgrade(), nullptr, [] { return 9000; }};
          f.gathered = gathered;
          f.window_row = [](const SavedTarget&, const std::string& s, const WindowInfo& info, bool, std::uint32_t, bool,
                            ui::AppWindow&) {
            return ui::div().id(fmt::format("winrow-Local-{}-{}", s, info.index)).child(ui::text(info.name));
          };
          const AgentPane& lead = fx.rows.agent_rows[LocalTarget{}][0];
          auto lines = window_agent_lines(f, LocalTarget{}, "main", 0, lead, palette(t.app), win);
          std::vector<std::string> keys;
          for (auto& l : *lines) keys.push_back(l.key);
          // The list works from this state, so the keys are set from the current lines before it
          // is built.
          listed.set(std::move(keys));
          return ui::div().flex_col().w(ui::px(300)).h(ui::pct(100)).child(
              ui::list(win, "tree", listed.state(),
                       [&lines](std::size_t i) -> std::optional<ui::Element> {
                         return i < lines->size() ? std::optional((*lines)[i].build()) : std::nullopt;
                       },
                       ui::ListOptions{.margin = 1})
                  .grow()
                  .min_h(ui::px(0)));
        },
        {300, 4000});
    // Draws the opening frames here, so the benchmarks start with a settled window and rows
    // already gathered.
    t.run_until_idle();
  }
};

void BM_FrameOfTheTree(benchmark::State& state) {
  Drawn d(int(state.range(0)));
  timed(state, [&] {
    // Without the refresh nothing would ask for a frame, and the pass would time an idle loop.
    d.w->refresh();
    d.t.run_until_idle();
  });
}
BENCHMARK(BM_FrameOfTheTree)->ArgName("workers")->Arg(60)->Arg(600)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The elements alone, without layout and paint.
void BM_ElementsOfTheTree(benchmark::State& state) {
  Drawn d(int(state.range(0)));
  timed(state, [&] {
    AgentTree tree = d.fx.tree();
    // Unlike the view in Drawn, this frame is not given the kept rows, and the tree is built anew
    // inside the timed part too.
    AgentTreeFrame f{tree, 300, d.menus.read(d.t.app).tree_folds, d.menus.downgrade(), nullptr, [] { return 9000; }};
    f.window_row = [](const SavedTarget&, const std::string& s, const WindowInfo& info, bool, std::uint32_t, bool,
                      ui::AppWindow&) { return ui::div().id(fmt::format("winrow-Local-{}-{}", s, info.index)); };
    auto els = render_window_agents(f, LocalTarget{}, "main", 0, d.fx.rows.agent_rows[LocalTarget{}][0],
                                    palette(d.t.app), *d.w);
    benchmark::DoNotOptimize(els.size());
  });
}
BENCHMARK(BM_ElementsOfTheTree)->ArgName("workers")->Arg(60)->Arg(600)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_FramesWhileNothingChanges(benchmark::State& state) {
  Drawn d;
  std::uint64_t frames = 0;
  for (auto _ : state) {
    // Read after the constructor has settled the window, so its opening frames are not counted. No
    // refresh is asked for: any frame found here was drawn without a change.
    std::uint64_t before = d.w->frames();
    d.t.run_until_idle();
    frames += d.w->frames() - before;
  }
  state.counters["frames"] = double(frames);
}
// The fixed count makes the counter a total over 100 idle passes, not a rate.
BENCHMARK(BM_FramesWhileNothingChanges)->Iterations(100);

}  // namespace

BENCHMARK_MAIN();
