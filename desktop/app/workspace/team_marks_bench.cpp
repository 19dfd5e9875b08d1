// The marks of every window a pane header shows: 8 views of 30 windows each,
// every window with an agent, the first of each session coordinating the
// other 29, a third of them waiting and each with a repository owner. One
// pass builds the team marks, the waiting badge and the owner avatar of all
// 240 windows (p50 and p99 beside a 16.7 ms frame).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <type_traits>

#include "desktop/ui/test/testkit.hpp"
#include "desktop/app/shell/badges.hpp"
#include "desktop/app/shell/team_marks.hpp"
#include "desktop/app/workspace/workspace.hpp"

namespace {

using namespace varlith;
using namespace varlith::workspace;

constexpr int kViews = 8, kWindows = 30;

// The records are filled in place, as the jobs' answers would fill them.
Workspace marked_workspace(ui::App& app) {
  Workspace ws;
  ws.model = model::make_model(app);
  auto poke = [&app](const auto& e) -> auto& { return const_cast<std::remove_cvref_t<decltype(e.read(app))>&>(e.read(app)); };
  auto& rows = poke(ws.model.agent_rows).agent_rows[LocalTarget{}];
  for (int v = 0; v < kViews; v++) {
    std::string session = "s" + std::to_string(v);
    auto& windows = poke(ws.model.sessions).session_windows[{LocalTarget{}, session}];
    for (int w = 1; w <= kWindows; w++) {
      varlith::core::agents::AgentPane a;
      a.id = "%" + std::to_string(v * kWindows + w);
      a.session = session;
      a.window = w;
      a.agent = "claude";
      a.orch = varlith::core::agents::PaneOrch{};
      if (w == 1) a.orch->role = "coordinator";
      else a.orch->role = "worker", a.orch->parent = "%" + std::to_string(v * kWindows + 1);
      rows.push_back(a);
      windows.push_back(varlith::core::mux::WindowInfo{.index = w, .name = "a rather long window name " + std::to_string(w)});
      if (w % 3 == 0) poke(ws.model.waiting).waiting[{session, w}] = "Allow the edit of src/main.cpp?";
    }
  }
  poke(ws.model.avatars).avatars["owner"] = std::make_shared<ui::Image>();
  return ws;
}

void BM_MarksOf8ViewsOf30Windows(benchmark::State& state) {
  ui::test::TestApp t;
  Workspace ws = marked_workspace(t.app);
  Palette p = palette(t.app);
  AgentTree tree = agent_tree_of(ws, t.app);
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    std::size_t n = 0;
    for (int v = 0; v < kViews; v++) {
      std::string session = "s" + std::to_string(v);
      for (int w = 1; w <= kWindows; w++) {
        n += render_team_rows(tree, LocalTarget{}, session, w, {}, p).size();
        n += render_waiting_badge(ws.model.waiting.read(t.app), LocalTarget{}, session, w, p).has_value();
        n += owner_avatar(ws.model.avatars.read(t.app), "Owner/repo").has_value();
      }
    }
    benchmark::DoNotOptimize(n);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["frame_ms"] = 16.7;
}
BENCHMARK(BM_MarksOf8ViewsOf30Windows)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
