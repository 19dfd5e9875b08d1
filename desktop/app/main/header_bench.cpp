// The pane headers' costs: a whole headless frame of 8 views whose headers
// each carry 30 windows (strip fitting, badges, marks), and 300, p50 and p99
// beside a 16.7 ms frame; and how many frames the strips take to settle
// after the windows change.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>

#include "desktop/app/main/bench_workspace.hpp"
#include "desktop/app/views/terminal/pane_terminal.hpp"
#include "desktop/app/workspace/frame.hpp"
#include "desktop/app/workspace/pane_header.hpp"
#include "desktop/app/workspace/panes.hpp"
#include "desktop/ui/test/testkit.hpp"

namespace {

using namespace varlith::workspace;
namespace kc = varlith::core;

const ui::test::PrivateHome private_home{"header-bench-home"};

std::vector<kc::mux::WindowInfo> windows_named(const std::string& stem, int active, int count) {
  std::vector<kc::mux::WindowInfo> out;
  for (int i = 0; i < count; i++) {
    kc::mux::WindowInfo w;
    w.index = i;
    w.id = "@" + std::to_string(i);
    w.name = stem + "-" + std::to_string(i) + (i % 3 ? "-build" : "");
    w.command = "vim";
    w.icon = i % 2 ? "vim" : "generic";
    w.repo = "some-org/app";
    w.active = i == active;
    out.push_back(std::move(w));
  }
  return out;
}

struct Window : BenchWorkspace {
  ui::Atlas mono{ui::Atlas::Format::alpha8, 1024}, color{ui::Atlas::Format::rgba8, 1024};
  explicit Window(int windows, bool ui_mode = true) {
    open([ui_mode](Workspace& ws) {
      ws.machine.local_agent = LocalReady{};
      ws.dock.open = false;
      ws.ui_mode = ui_mode;
    });
    e->update(t.app, [&](Workspace& ws, Cx& cx) {
      ws.window = w;
      TermContent c;
      SplitNode root{std::nullopt, true, {0.25f, 0.25f, 0.25f, 0.25f}, {}};
      std::vector<kc::agents::AgentPane> rows;
      for (int i = 0; i < 8; i++) {
        std::string session = "s" + std::to_string(i);
        c.views.push_back(new_terminal_view(ws, LocalTarget{}, session, cx));
        TabView& v = c.views.back();
        v.windows = windows_named("window", 25, windows);
        for (int k = 0; k < 3; k++) {
          kc::agents::AgentPane a;
          a.id = session + "%" + std::to_string(k);
          a.session = session;
          a.window = 25 - k;
          a.pane = k;
          a.agent = "claude";
          a.state = k == 0 ? "working" : "idle";
          v.agents.push_back(a);
          rows.push_back(a);
        }
        if (i % 2 == 0) root.children.push_back(SplitNode{std::nullopt, false, {0.5f, 0.5f}, {}});
        root.children.back().children.push_back(SplitNode::of(v.id));
      }
      write_model(cx.app(), ws.model.agent_rows, [&](model::AgentRows& m) {
        m.agent_rows[LocalTarget{}] = rows;
        return true;
      });
      c.layout = root;
      c.focused = c.views[0].id;
      ws.group.tabs.push_back(Tab{term_tab_id(ws.group.next_tab_id++), std::move(c)});
      ws.group.active = 0;
    });
    t.run_until_idle();
    settle();
  }
  void frame() {
    ui::Scene scene;
    w->draw(scene, mono, color);
    benchmark::DoNotOptimize(scene);
  }
  bool any_changed() {
    bool changed = false;
    e->update(t.app, [&](Workspace& ws, Cx&) {
      for (auto& [id, s] : panes_of(ws.group).window_strips) changed = changed || s.changed;
    });
    return changed;
  }
  // Frames drawn until no strip asks for another one (at most 20).
  int settle() {
    int n = 0;
    do {
      frame();
      n++;
    } while (any_changed() && n < 20);
    return n;
  }
};

void percentiles(benchmark::State& state, std::vector<double>& ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["frame_budget_ms"] = 16.7;
}

// One whole frame an iteration, in UI mode or Classic mode.
void time_frames(benchmark::State& state, bool ui_mode) {
  Window win(int(state.range(0)), ui_mode);
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    win.frame();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  percentiles(state, ms);
}

void BM_Headers8ViewsFrame(benchmark::State& state) { time_frames(state, true); }
BENCHMARK(BM_Headers8ViewsFrame)->ArgName("windows")->Arg(30)->Arg(300)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The same frame in Classic mode, where the headers hold no strip: what
// the strips add is the difference.
void BM_Same8ViewsClassicMode(benchmark::State& state) { time_frames(state, false); }
BENCHMARK(BM_Same8ViewsClassicMode)->ArgName("windows")->Arg(30)->Arg(300)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// New names and another active window in every view, then frames until
// every strip's decision holds.
void BM_FramesUntilStripsSettle(benchmark::State& state) {
  const int windows = int(state.range(0));
  Window win(windows);
  int round = 0;
  std::vector<double> frames;
  const std::uint64_t builds_before = win.w->builds();
  for (auto _ : state) {
    round++;
    win.e->update(win.t.app, [&](Workspace& ws, Cx& cx) {
      for (auto& v : ws.group.active_term()->views)
        v.windows = windows_named(round % 2 ? "a-much-longer-window-name" : "w", (round * 7) % windows, windows);
      cx.notify();
    });
    win.t.run_until_idle();
    frames.push_back(win.settle());
  }
  std::sort(frames.begin(), frames.end());
  state.counters["frames_p50"] = frames[frames.size() / 2];
  state.counters["frames_max"] = frames.back();
  // Every frame built after a change, those the platform drew while the
  // executor ran included.
  state.counters["builds_per_change"] = double(win.w->builds() - builds_before) / double(std::max(1, round));
}
BENCHMARK(BM_FramesUntilStripsSettle)->ArgName("windows")->Arg(30)->Arg(300)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
