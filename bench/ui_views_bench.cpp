// The rows that the nodes, sessions, agents and orchestration views build on
// every frame, over a snapshot of 20 machines, 50 sessions, 200 panes and 100
// agents in 5 orchestration runs, with every tree row open.

#include <benchmark/benchmark.h>

#include <memory>

#include "bench/tui_sessions.hpp"
#include "kelm/tui/adopt.hpp"
#include "kelm/tui/app.hpp"
#include "kelm/tui/nodes.hpp"
#include "kelm/tui/views.hpp"

namespace {

using namespace kelm::tui;

// Measures how long four views take to turn one snapshot into rows. busy() builds the snapshot,
// openAll() unfolds the view's tree, and BM_Rows then times rows() alone, once per view type. The
// sessions, panes and agents refer to each other by name and id, so the numbering in the loops has
// to stay in step.
std::shared_ptr<Snap> busy() {
  auto s = std::make_shared<Snap>();
  s->version = {"build-host", "tmux", "m0", "1.2.3", "Debian GNU/Linux 12 (bookworm)"};
  for (int i = 0; i < 50; ++i) {
    std::string name = "session-" + std::to_string(i);
    s->sessions.push_back(busy_session(name));
    s->agents.sessions.push_back({name, "working", 1, 1, 0, 0, 0, 0});
    for (int w = 0; w < 4; ++w) {
      s->windows[name].push_back({w, "@" + std::to_string(i * 4 + w), "win", w == 0, 1, "claude", ""});
      s->panes[name].push_back(
          {w, "@" + std::to_string(i * 4 + w), "win", 0, "%" + std::to_string(i * 4 + w), true, "claude"});
    }
  }
  // 100 agents: two in each of the first 50 windows, 5 runs of 20.
  for (int i = 0; i < 100; ++i) {
    AgentPane p;
    // Every second pane has an agent, and i / 2 names the session that owns it: agent 7 is in %14,
    // which busy() gave to session-3 as 3 * 4 + 2.
    p.id = "%" + std::to_string(i * 2);
    p.session = "session-" + std::to_string(i / 2);
    p.window = i % 4;
    p.agent = i % 2 ? "codex" : "claude";
    p.state = i % 3 ? "working" : "waiting";
    p.title = "task " + std::to_string(i);
    OrchInfo o;
    o.run = "r-0000000" + std::to_string(i % 5);
    // The first five agents lead the five runs, since i equals i % 5 only below 5.
    int lead = i % 5;
    o.role = i == lead ? "coordinator" : "worker";
    // Each worker's parent is the agent five before it, in the same run, so a run is a chain 20
    // deep: agent 12 hangs under agent 7 (%14), and 7 under the lead, 2 (%4).
    o.parent = i == lead ? "" : "%" + std::to_string((i - 5 < lead ? lead : i - 5) * 2);
    o.name = "worker-" + std::to_string(i);
    p.orch = o;
    s->agents.panes.push_back(p);
  }
  for (int m = 0; m < 20; ++m) {
    Machine mc;
    mc.slug = "m" + std::to_string(m);
    mc.name = "machine " + std::to_string(m);
    // Machines 3, 7, 11, 15 and 19 are offline, the other 15 online.
    mc.online = m % 4 != 3;
    mc.osPretty = "Linux";
    for (int i = 0; i < 3; ++i) {
      RemoteSession rs{"s" + std::to_string(i), 2, 0, RemoteAgents{"working", 1, 0, 1}, {}};
      for (int w = 0; w < 2; ++w) rs.windowList.push_back({"w", w, w == 0, "claude", {{"%1", "claude", "working"}}});
      mc.sessions.push_back(rs);
    }
    s->machines.push_back(mc);
  }
  return s;
}

// Opening a row can bring up closed rows beneath it, so passes repeat until one finds nothing to
// open. Each pass walks its own copy of the rows, so changing app.folded midway does not disturb
// it.
void openAll(App& app, const View& v) {
  for (bool again = true; again;) {
    again = false;
    for (const auto& r : v.rows(app))
      if (r.kids && !r.open) {
        app.folded[r.id] = false;
        again = true;
      }
  }
}

template <typename V>
void BM_Rows(benchmark::State& state) {
  App app(1, "token", "session-0", "/bin/false");
  app.snap = busy();
  V v;
  // The folds must be open before timing starts, or the closed branches would be missing from the
  // row count.
  openAll(app, v);
  std::size_t n = 0;
  for (auto _ : state) {
    auto rows = v.rows(app);
    n = rows.size();
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows"] = double(n);
}
BENCHMARK(BM_Rows<NodesView>)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Rows<SessionsView>)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Rows<AgentsView>)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Rows<OrchView>)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
