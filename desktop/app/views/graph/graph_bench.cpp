// The agent graph page's costs on a session of 500 agents and 600 edges (a
// tree of 499 orchestration edges, four workers a lead, and 101 team
// edges): a headless frame (build, layout and paint) of the page fitted to
// a 1280×800 window, p50 and p99 beside a 16.7 ms frame; and the cards'
// layout of those 500 nodes, beside `dot -Tplain` laying out the same graph
// when dot is on PATH.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "desktop/app/shell/start.hpp"
#include "desktop/app/shell/themes.hpp"
#include "desktop/app/testkit/rounds.hpp"
#include "desktop/app/views/graph/graph_view.hpp"
#include "desktop/ui/test/testkit.hpp"
#include "kelm/base/subprocess.hpp"

namespace {

using namespace varlith;
using namespace varlith::graph;
using namespace std::chrono_literals;

const std::string private_home = desk_bench::private_home("graph-bench-home");

Graph big_graph() {
  Graph g;
  g.session = "bars";
  const char* states[] = {"working", "idle", "waiting", "done"};
  for (int i = 0; i < 500; i++) {
    core::graph::GraphNode n;
    n.id = fmt::format("%{}", i + 1);
    n.kind = "pane";
    n.agent = "claude";
    n.label = i == 0 ? "lead" : fmt::format("worker {}", i);
    n.state = states[i % 4];
    n.window = i + 1;
    n.windowName = n.label;
    n.pane = i + 1;
    n.role = i % 3 ? "" : "reviewer";
    n.summary = "Reading the board and writing the plan for the next step";
    n.since = 1797739200 - i * 30;
    g.nodes.push_back(std::move(n));
  }
  for (int i = 1; i < 500; i++) g.edges.push_back({fmt::format("%{}", (i - 1) / 4 + 1), fmt::format("%{}", i + 1), "orch"});
  for (int i = 0; i < 101; i++)
    g.edges.push_back({fmt::format("%{}", 2 + i * 4), fmt::format("%{}", 3 + i * 4), "team"});
  return g;
}

void BM_GraphPageFrame(benchmark::State& state) {
  ui::test::TestApp t;
  start_app(t.app);
  apply_settings(t.app);
  GraphView init;
  init.machine_label = "box";
  init.session_name = "bars";
  init.is_local = true;
  init.state_file = std::filesystem::path(private_home) / "graph.json";
  init.focus_handle = t.app.focus_handle();
  std::optional<GraphViewEntity> view = t.app.create<GraphView>(std::move(init));
  view->update(t.app, [](GraphView& v, Cx& cx) { apply_graph_answer(v, MergedGraph{big_graph(), {}}, cx); });
  ui::AppWindow& w = t.open([&](ui::AppWindow& win) { return render_graph_page(*view, win); }, {1280, 800});
  t.run_until_idle();
  for (int i = 0; i < 3; i++) w.build_and_layout();  // the fit lands
  if (view->read(t.app).drawn_positions.size() != 500) {
    state.SkipWithError(fmt::format("{} cards drawn", view->read(t.app).drawn_positions.size()).c_str());
    return;
  }
  desk_bench::time_frames(state, w);
  state.counters["zoom"] = view->read(t.app).zoom;
}
BENCHMARK(BM_GraphPageFrame)->Unit(benchmark::kMillisecond)->MinTime(3.0);

std::string dot_text(const Graph& g) {
  std::string out = "digraph g {\n  node [shape=box width=2.6 height=1.1];\n";
  for (const auto& e : g.edges)
    if (e.kind == "orch") out += fmt::format("  \"{}\" -> \"{}\";\n", e.from, e.to);
  return out + "}\n";
}

void BM_LayoutBesideDot(benchmark::State& state) {
  Graph g = big_graph();
  std::string dot_file = private_home + "/graph.dot";
  std::ofstream(dot_file) << dot_text(g);
  auto probe = kelm::run({.argv = {"dot", "-V"}, .timeout = 5000ms});
  bool with_dot = probe && probe->ok();
  desk_bench::Rounds ours, peer;
  for (auto _ : state) {
    ours.time([&] { benchmark::DoNotOptimize(layout_nodes(g.nodes, g.edges)); });
    if (with_dot)
      peer.time([&] {
        auto r = kelm::run({.argv = {"dot", "-Tplain", dot_file}, .timeout = 60000ms, .max_output = 64 << 20});
        if (!r || !r->ok()) state.SkipWithError("dot failed");
      });
  }
  if (with_dot) desk_bench::report_beside(state, ours, peer, "dot");
  else {
    ours.report(state, false);
    state.SetLabel("dot is not on PATH: no peer");
  }
}
BENCHMARK(BM_LayoutBesideDot)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
