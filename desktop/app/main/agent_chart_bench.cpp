// A frame of a pane whose agent chart shows a coordinator with 60
// workers, a third of them on another machine, then with 600, redrawn from the
// model each time (p50 and p99 beside a 16.7 ms frame).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "desktop/app/main/bench_workspace.hpp"
#include "desktop/app/views/terminal/pane_terminal.hpp"
#include "desktop/app/views/agent_chart/agent_chart.hpp"
#include "desktop/app/workspace/frame.hpp"
#include "desktop/ui/test/testkit.hpp"

namespace {

using namespace varlith;
using namespace varlith::workspace;
namespace agents = varlith::core::agents;

// Constructed during static initialisation, before main runs, so it already exists when a
// benchmark opens its workspace.
const ui::test::PrivateHome private_home{"chart-bench-home"};

void BM_FrameWithAnAgentChart(benchmark::State& state) {
  const int workers = int(state.range(0));
  BenchWorkspace b;
  ui::test::TestApp& t = b.t;
  agent_chart::register_agent_chart(t.app);
  b.open([](Workspace& ws) {
    ws.run_offline = true;
    ws.dock.open = false;
  });
  std::optional<WorkspaceEntity>& e = b.e;
  ui::AppWindow* w = b.w;
  e->update(t.app, [&](Workspace& ws, Cx& cx) {
    ws.window = w;
    host_views(ws, cx);
    TermContent c;
    c.views.push_back(new_terminal_view(ws, LocalTarget{}, "bars", cx));
    c.views.back().windows = {{.index = 1, .name = "lead", .active = true}};
    c.focused = c.views.back().id;
    c.layout = SplitNode::of(c.focused);
    ws.group.tabs.push_back(Tab{term_tab_id(ws.group.next_tab_id++), std::move(c)});
    ws.group.active = 0;
    // The graph's name and its key below repeat the view's session, "bars", and the lead sits in
    // window 1, the view's active window; the workers hang from it by edges.
    Graph g{"bars", {}, {}};
    GraphNode lead;
    lead.id = "%1", lead.kind = "pane", lead.window = 1, lead.label = "lead", lead.state = "working";
    g.nodes.push_back(lead);
    for (int i = 0; i < workers; i++) {
      GraphNode n;
      n.id = fmt::format("%{}", 100 + i), n.kind = "pane", n.window = 2 + i, n.label = fmt::format("worker {}", i);
      n.state = i % 3 ? "idle" : "working";
      // With 60 workers, remainder 0 gives 20 working here, remainder 1 gives 20 idle here, and
      // remainder 2 gives 20 idle on the other machine.
      if (i % 3 == 2) n.machine = "studio", n.machine_name = "Studio";
      g.nodes.push_back(n);
      g.edges.push_back({"%1", n.id, "orch"});
    }
    const_cast<model::Graphs&>(ws.model.graphs.read(t.app)).graphs[{LocalTarget{}, "bars"}] = std::move(g);
  });
  t.run_until_idle();
  // Without this check a setup that draws no chart would still report times, for a frame lacking
  // what is measured.
  if (!w->find("chart-" + std::to_string(e->read(t.app).group.tabs[0].term()->focused))) {
    state.SkipWithError("no chart drawn");
    return;
  }
  // Both atlases outlive the loop and are shared by its frames, while each frame fills a new
  // scene.
  ui::Atlas mono(ui::Atlas::Format::alpha8, 1024), color(ui::Atlas::Format::rgba8, 1024);
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    // The notify is inside the timed span, so the cost of redrawing from the model counts, not
    // just the draw call.
    e->update(t.app, [](Workspace&, Cx& cx) { cx.notify(); });
    ui::Scene scene;
    w->draw(scene, mono, color);
    benchmark::DoNotOptimize(scene);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    state.counters["p50_ms"] = ms[ms.size() / 2];
    // With 200 sorted frames p50 reads index 100 and p99 index 198; with a single frame both read
    // index 0.
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  }
}
// The library may call the function several times per worker count while it settles the iterations
// for two seconds, so the setup must be repeatable.
BENCHMARK(BM_FrameWithAnAgentChart)->ArgName("workers")->Arg(60)->Arg(600)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
