// The sidebar's cost per frame: render_sidebar over 20 sessions of 10
// windows each with 30 agents (the tree built, then laid out), beside a
// 60 Hz frame's 16.7 ms; the p50 and p99 of the repetitions are reported.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>

#include "desktop/app/workspace/frame.hpp"
#include "desktop/app/workspace/sidebar_frame.hpp"
#include "desktop/ui/test/testkit.hpp"

namespace {

using namespace varlith::workspace;
namespace kc = varlith::core;

// Exists for its side effect: as a namespace-scope initializer it sets VARLITH_HOME before main
// starts, so the workspace code run by the benchmarks sees the temporary folder.
const int private_home = [] {
  char t[] = "/tmp/sidebar-bench-home-XXXXXX";
  if (::mkdtemp(t)) ::setenv("VARLITH_HOME", t, 1);
  return 0;
}();

// The app, its filled workspace and an open window. `t` is declared first so that it is destroyed
// last, after the entity that lives in it. The window's callback captures `this`, so a Sidebar
// must stay where it was built.
struct Sidebar {
  ui::test::TestApp t;
  std::optional<WorkspaceEntity> e;
  ui::AppWindow* w = nullptr;
  Sidebar() {
    Workspace ws;
    ws.model = model::make_model(t.app);
    ws.exec = &t.exec;
    ws.local_agent = LocalReady{};
    ws.sidebar_width = 300;
    model::Sessions sessions;
    std::vector<kc::agents::AgentPane> agents;
    for (int s = 0; s < 20; s++) {
      kc::mux::SessionInfo info;
      info.name = "session-" + std::to_string(s);
      info.attached = 1;
      std::vector<kc::mux::WindowInfo> windows;
      for (int i = 0; i < 10; i++) {
        kc::mux::WindowInfo win;
        win.index = i, win.name = "window " + std::to_string(i), win.command = "zsh", win.active = i == 0;
        windows.push_back(win);
        // The first two windows of a session get an agent each until there are 30. That fills
        // sessions 0 to 14 (15 times 2) and leaves sessions 15 to 19 with none.
        if (agents.size() < 30 && i < 2) {
          kc::agents::AgentPane a;
          // The id is taken from the size before the push, so ids run from %0 to %29.
          a.id = "%" + std::to_string(agents.size()), a.session = info.name, a.window = i;
          a.agent = i ? "codex" : "claude", a.state = i ? "idle" : "working", a.title = "a task";
          agents.push_back(a);
          info.agents++;
        }
      }
      sessions.session_windows[{LocalTarget{}, info.name}] = windows;
      sessions.local_sessions.push_back(info);
    }
    // The records go into the model's entities, which is where the sidebar reads them from.
    ws.model.sessions.update(t.app, [&](model::Sessions& m, auto&) { m = sessions; });
    ws.model.agent_rows.update(t.app, [&](model::AgentRows& m, auto&) { m.agent_rows[LocalTarget{}] = agents; });
    e = t.app.create<Workspace>(std::move(ws));
    w = &t.open([this](ui::AppWindow& win) {
      return render_sidebar_column(const_cast<Workspace&>(e->read(t.app)), e->downgrade(), win);
    }, {1280, 800});
  }
};

// Picks a value by rank, without interpolating. With 20 repetitions, 0.5 gives index 10, the
// eleventh smallest, and 0.99 gives index 19, the largest. The min keeps q = 1 inside the vector.
double percentile(const std::vector<double>& v, double q) {
  std::vector<double> s = v;
  std::sort(s.begin(), s.end());
  return s.empty() ? 0 : s[std::min(s.size() - 1, std::size_t(q * double(s.size())))];
}

// Times building the element tree alone; the fixture is made outside the loop and is not counted.
void BM_RenderSidebar(benchmark::State& state) {
  Sidebar bar;
  for (auto _ : state) {
    ui::Element el = render_sidebar_column(const_cast<Workspace&>(bar.e->read(bar.t.app)), bar.e->downgrade(), *bar.w);
    benchmark::DoNotOptimize(el);
  }
}
BENCHMARK(BM_RenderSidebar)->Repetitions(20)->ComputeStatistics("p50", [](const std::vector<double>& v) {
  return percentile(v, 0.5);
})->ComputeStatistics("p99", [](const std::vector<double>& v) { return percentile(v, 0.99); })->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

// Times the window's whole build and layout pass, so its difference from the benchmark above is
// roughly the cost of layout.
void BM_SidebarBuildAndLayout(benchmark::State& state) {
  Sidebar bar;
  for (auto _ : state) bar.w->build_and_layout();
}
BENCHMARK(BM_SidebarBuildAndLayout)->Repetitions(20)->ComputeStatistics("p50", [](const std::vector<double>& v) {
  return percentile(v, 0.5);
})->ComputeStatistics("p99", [](const std::vector<double>& v) { return percentile(v, 0.99); })->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
