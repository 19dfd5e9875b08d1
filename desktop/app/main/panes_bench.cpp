// The pane area's costs: a whole headless frame of 16 views in a four-level
// split and of 160 in an eight-level one (p50 and p99 beside a 16.7 ms
// frame), a divider move through to its frame, and the chat slots' sync
// when nothing changes.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>

#include "bench/alloc_count.hpp"
#include "desktop/app/main/bench_workspace.hpp"
#include "desktop/app/views/terminal/pane_terminal.hpp"
#include "desktop/app/online/online.hpp"
#include "desktop/app/views/chat/item.hpp"
#include "desktop/app/workspace/frame.hpp"
#include "desktop/app/workspace/panes.hpp"
#include "desktop/ui/test/testkit.hpp"

namespace {

using namespace varlith::workspace;

const ui::test::PrivateHome private_home{"panes-bench-home"};

// Halves split in turn top to bottom and side by side, so 16 views make four
// even levels and any other count as even a tree as it allows.
SplitNode tree(const std::vector<std::uint32_t>& ids, std::size_t lo, std::size_t hi, bool vertical) {
  if (hi - lo == 1) return SplitNode::of(ids[lo]);
  std::size_t mid = lo + (hi - lo) / 2;
  float first = float(mid - lo) / float(hi - lo);
  SplitNode n{std::nullopt, vertical, {first, 1 - first}, {}};
  n.children.push_back(tree(ids, lo, mid, !vertical));
  n.children.push_back(tree(ids, mid, hi, !vertical));
  return n;
}

struct Window : BenchWorkspace {
  explicit Window(int views) {
    // The chat slots hold the chat view's items, as in the program.
    varlith::chat::register_chat_items(t.app);
    t.app.set_global(varlith::UiExecutor{&t.exec});
    open([](Workspace& ws) {
      ws.machine.local_agent = LocalReady{};
      ws.dock.open = false;
    });
    e->update(t.app, [&](Workspace& ws, Cx& cx) {
      ws.window = w;
      host_views(ws, cx);
      TermContent c;
      std::vector<std::uint32_t> ids;
      for (int i = 0; i < views; i++) {
        c.views.push_back(new_terminal_view(ws, LocalTarget{}, "s" + std::to_string(i), cx));
        ids.push_back(c.views.back().id);
        varlith::core::agents::AgentPane a;
        a.id = "%" + std::to_string(i);
        a.agent = "claude";
        c.views.back().agents = {a};
      }
      c.layout = tree(ids, 0, ids.size(), true);
      c.focused = ids[0];
      ws.group.tabs.push_back(Tab{term_tab_id(ws.group.next_tab_id++), std::move(c)});
      ws.group.active = 0;
      // Half the views show chat, so the pass has slots to keep.
      for (int i = 0; i < views; i += 2) ws.group.chat_panes.insert({LocalTarget{}, "%" + std::to_string(i)});
    });
    t.run_until_idle();
    w->build_and_layout();
  }
};

void percentiles(benchmark::State& state, std::vector<double>& ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

// The heap allocations of a frame: a frame of many views spends much of
// its time in the allocator.
void per_frame_allocs(benchmark::State& state, std::uint64_t before) {
  state.counters["allocs"] = double(g_allocs.load() - before) / double(std::max<benchmark::IterationCount>(1, state.iterations()));
}

void BM_FrameOfSplitViews(benchmark::State& state) {
  Window win(int(state.range(0)));
  ui::Atlas mono(ui::Atlas::Format::alpha8, 1024), color(ui::Atlas::Format::rgba8, 1024);
  // One scene for every frame, reset before each, as the window keeps its
  // own: a scene made anew would have the heap map and fault in megabytes
  // of instances in each frame, which the program never does.
  ui::Scene scene;
  std::vector<double> ms;
  std::uint64_t allocs = g_allocs.load();
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    scene.reset(1);
    win.w->draw(scene, mono, color);
    benchmark::DoNotOptimize(scene);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  per_frame_allocs(state, allocs);
  percentiles(state, ms);
  // What a frame builds: the cost per view should not grow with the count.
  state.counters["elements"] = double(win.w->nodes().size());
}
BENCHMARK(BM_FrameOfSplitViews)->ArgName("views")->Arg(16)->Arg(160)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_DividerMoveToFrame(benchmark::State& state) {
  Window win(int(state.range(0)));
  ui::Atlas mono(ui::Atlas::Format::alpha8, 1024), color(ui::Atlas::Format::rgba8, 1024);
  win.e->update(win.t.app, [&](Workspace& ws, Cx&) { start_divider_drag(ws.group, 0, {}, {0.5f, 0.5f}, 1, true, {640, 400}); });
  ui::Scene scene;  // kept, as the window keeps its own
  std::vector<double> ms;
  float y = 400;
  std::uint64_t allocs = g_allocs.load();
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    y = y > 500 ? 300 : y + 7;
    win.e->update(win.t.app, [&](Workspace& ws, Cx& cx) { drag_step(ws, {640, y}, true, cx); });
    scene.reset(1);
    win.w->draw(scene, mono, color);
    benchmark::DoNotOptimize(scene);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  per_frame_allocs(state, allocs);
  percentiles(state, ms);
}
BENCHMARK(BM_DividerMoveToFrame)->ArgName("views")->Arg(16)->Arg(160)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_SyncChatViewsNothingToChange(benchmark::State& state) {
  Window win(int(state.range(0)));
  for (auto _ : state)
    win.e->update(win.t.app, [&](Workspace& ws, Cx&) { ws.group.sync_chat_slots(*win.w, ws.services.get()); });
}
BENCHMARK(BM_SyncChatViewsNothingToChange)->ArgName("views")->Arg(16)->Arg(160)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
