// The sidebar's cost per frame: the panel's column over 20 sessions of 10
// windows each with 30 agents (the tree built, then laid out), beside a
// 60 Hz frame's 16.7 ms; the p50 and p99 of the repetitions are reported.
// Then five machines sharing 200, 2,000 and 20,000 agents, one a window,
// each tenth window's agent coordinating the other nine of its session:
// the first frame, a frame with nothing changed and a frame scrolled by a
// wheel turn. The same fleet again with the workers of three machines
// reporting to panes gone from a fourth, each placed under its run's
// coordinator there. Both fleets also draw a frame after one agent's state
// changed.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>

#include "desktop/app/views/sidebar/panel.hpp"
#include "desktop/ui/test/testkit.hpp"

namespace {

using namespace varlith;
namespace api = varlith::workspace::api;
namespace model = varlith::workspace::model;
namespace kc = varlith::core;
using kc::state::LocalTarget;
using kc::state::RemoteTarget;
using kc::state::SavedTarget;

// What the window tells the sidebar, as it docks it: the model, this
// machine's agent ready and, for the fleets, an account signed in.
class BenchServices final : public api::Services {
 public:
  explicit BenchServices(ui::App& app) : model_(model::make_model(app)) {}
  std::optional<std::string> signed_in_as;

  kc::Connector connector_for(const SavedTarget&) const override { return nullptr; }
  void open(std::string_view, api::ItemArgs) override {}
  std::optional<std::pair<SavedTarget, std::string>> focused_session() const override { return std::nullopt; }
  void send_mux_command(std::string, std::optional<kc::json::Value>) override {}
  ui::Poster poster() const override { return {}; }
  const model::Model& model() const override { return model_; }
  LocalAgent local_agent() const override {
    LocalAgent a;
    a.state = LocalAgent::State::ready;
    return a;
  }
  Account account() const override {
    Account a;
    a.signed_in_as = signed_in_as;
    return a;
  }

 private:
  model::Model model_;
};

// The sidebar panel over those services, its column drawn 300 px wide as
// the dock draws it for the frame.
struct Docked {
  ui::test::TestApp t;
  BenchServices services{t.app};
  std::shared_ptr<sidebar::SidebarPanel> panel;
  ui::AppWindow* w = nullptr;
  Docked() {
    api::ItemArgs args;
    args.services = &services;
    panel = std::make_shared<sidebar::SidebarPanel>(t.app, args);
  }
  ui::Element column(ui::AppWindow& win) {
    api::ItemContext icx{win, &services};
    return panel->render(icx, 300);
  }
  void open() {
    w = &t.open([this](ui::AppWindow& win) { return column(win); }, {1280, 800});
  }
  const model::Model& model() const { return services.model(); }
};

const ui::test::PrivateHome private_home{"sidebar-bench-home"};

struct Sidebar : Docked {
  Sidebar() {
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
        if (agents.size() < 30 && i < 2) {
          kc::agents::AgentPane a;
          a.id = "%" + std::to_string(agents.size()), a.session = info.name, a.window = i;
          a.agent = i ? "codex" : "claude", a.state = i ? "idle" : "working", a.title = "a task";
          agents.push_back(a);
          info.agents++;
        }
      }
      sessions.session_windows[{LocalTarget{}, info.name}] = windows;
      sessions.local_sessions.push_back(info);
    }
    model().sessions.update(t.app, [&](model::Sessions& m, auto&) { m = sessions; });
    model().agent_rows.update(t.app, [&](model::AgentRows& m, auto&) { m.agent_rows[LocalTarget{}] = agents; });
    open();
  }
};

double percentile(const std::vector<double>& v, double q) {
  std::vector<double> s = v;
  std::sort(s.begin(), s.end());
  return s.empty() ? 0 : s[std::min(s.size() - 1, std::size_t(q * double(s.size())))];
}

void BM_RenderSidebar(benchmark::State& state) {
  Sidebar bar;
  for (auto _ : state) {
    ui::Element el = bar.column(*bar.w);
    benchmark::DoNotOptimize(el);
  }
}
BENCHMARK(BM_RenderSidebar)->Repetitions(20)->ComputeStatistics("p50", [](const std::vector<double>& v) {
  return percentile(v, 0.5);
})->ComputeStatistics("p99", [](const std::vector<double>& v) { return percentile(v, 0.99); })->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

void BM_SidebarBuildAndLayout(benchmark::State& state) {
  Sidebar bar;
  for (auto _ : state) bar.w->build_and_layout();
}
BENCHMARK(BM_SidebarBuildAndLayout)->Repetitions(20)->ComputeStatistics("p50", [](const std::vector<double>& v) {
  return percentile(v, 0.5);
})->ComputeStatistics("p99", [](const std::vector<double>& v) { return percentile(v, 0.99); })->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

// Five machines, this one and four of the account, with `agents` agents
// between them in sessions of ten windows, one agent a window; in each
// session the first window's agent coordinates the other nine.
struct Fleet : Docked {
  // With `orphans`, the workers on machines 2 to 4 report to panes of
  // machine 1 that are not there. Without `open_now` the window is opened
  // by open(), which builds and lays out its first frame.
  explicit Fleet(int agents, bool orphans = false, bool open_now = true) {
    services.signed_in_as = "someone@example.com";
    model::Sessions sessions;
    model::Machines machines;
    std::map<SavedTarget, std::vector<kc::agents::AgentPane>> rows;
    std::vector<SavedTarget> fleet{LocalTarget{}};
    for (int m = 1; m < 5; m++) {
      std::string slug = "m" + std::to_string(m);
      fleet.push_back(RemoteTarget{slug, "Machine " + std::to_string(m)});
      kc::machines::Machine mm;
      mm.slug = slug, mm.name = "Machine " + std::to_string(m), mm.online = true, mm.status.state = "online";
      machines.account_machines.push_back(mm);
    }
    for (int n = 0; n < agents; n++) {
      int m = n % 5, k = n / 5;
      const SavedTarget& machine = fleet[std::size_t(m)];
      std::string session = "session-" + std::to_string(k / 10);
      std::int64_t index = k % 10;
      kc::mux::WindowInfo win;
      win.index = index, win.name = "window " + std::to_string(index), win.command = "zsh", win.active = index == 0;
      sessions.session_windows[{machine, session}].push_back(win);
      kc::agents::AgentPane a;
      a.id = "%" + std::to_string(k), a.session = session, a.window = index;
      a.agent = index % 2 ? "codex" : "claude", a.state = index % 3 ? "idle" : "working", a.title = "a task";
      std::string lead = orphans && m >= 2 ? "m1/%gone-" + std::to_string(k) : "%" + std::to_string(k - k % 10);
      a.orch = kc::agents::PaneOrch{.run = "run-" + session, .role = index == 0 ? "coordinator" : "worker",
                                    .parent = index == 0 ? "" : lead};
      rows[machine].push_back(a);
      if (index == 0) {
        if (m == 0) {
          kc::mux::SessionInfo info;
          info.name = session;
          sessions.local_sessions.push_back(info);
        } else {
          machines.account_machines[std::size_t(m - 1)].sessions.push_back({.name = session});
        }
      }
      auto count = [&](std::uint32_t& windows, std::uint32_t& agents_there) { windows++, agents_there++; };
      if (m == 0) {
        auto& info = sessions.local_sessions.back();
        count(info.windows, info.agents);
      } else {
        auto& s = machines.account_machines[std::size_t(m - 1)].sessions.back();
        std::uint32_t& tally = a.state == "working" ? s.agents.working : s.agents.idle;
        count(s.windows, tally);
      }
    }
    model().sessions.update(t.app, [&](model::Sessions& m, auto&) { m = sessions; });
    model().machines.update(t.app, [&](model::Machines& m, auto&) { m = machines; });
    model().agent_rows.update(t.app, [&](model::AgentRows& m, auto&) {
      for (auto& [machine, list] : rows) m.agent_rows[machine] = list;
    });
    if (open_now) open();
  }
};

template <class F>
void timed(benchmark::State& state, F&& f) {
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["p99_ms"] = percentile(ms, 0.99);
}

void first_frames(benchmark::State& state, bool orphans) {
  std::vector<double> ms;
  for (auto _ : state) {
    state.PauseTiming();
    auto fleet = std::make_unique<Fleet>(int(state.range(0)), orphans, false);
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    fleet->open();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    state.PauseTiming();
    fleet.reset();
    state.ResumeTiming();
  }
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["p99_ms"] = percentile(ms, 0.99);
}
void BM_FleetFirstFrame(benchmark::State& state) { first_frames(state, false); }
BENCHMARK(BM_FleetFirstFrame)->Arg(200)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_FleetFrameNothingChanged(benchmark::State& state) {
  Fleet fleet(int(state.range(0)));
  fleet.w->build_and_layout();
  timed(state, [&] { fleet.w->build_and_layout(); });
}
BENCHMARK(BM_FleetFrameNothingChanged)->Arg(200)->Arg(2000)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// A wheel turn down, and every twentieth back up, so every frame moves;
// the turn draws its frame.
void scrolled_frames(benchmark::State& state, bool orphans) {
  Fleet fleet(int(state.range(0)), orphans);
  fleet.w->build_and_layout();
  int turn = 0;
  timed(state, [&] {
    fleet.t.scroll("sidebar-list", {0, ++turn % 20 ? -120.f : 19 * 120.f}, fleet.w);
  });
}
void BM_FleetScrolledFrame(benchmark::State& state) { scrolled_frames(state, false); }
BENCHMARK(BM_FleetScrolledFrame)->Arg(200)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// One agent's state changes between frames, as a poll finds most often:
// what the sidebar gathered over all the rows is gathered again.
void changed_frames(benchmark::State& state, bool orphans) {
  Fleet fleet(int(state.range(0)), orphans);
  fleet.w->build_and_layout();
  std::vector<double> ms;
  int turn = 0;
  for (auto _ : state) {
    fleet.model().agent_rows.update(fleet.t.app, [&](model::AgentRows& m, auto&) {
      auto& a = m.agent_rows.begin()->second[std::size_t(turn++ % 7)];
      a.state = a.state == "working" ? "idle" : "working";
    });
    auto t0 = std::chrono::steady_clock::now();
    fleet.w->build_and_layout();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["p99_ms"] = percentile(ms, 0.99);
}
void BM_FleetFrameAfterAStateChange(benchmark::State& state) { changed_frames(state, false); }
BENCHMARK(BM_FleetFrameAfterAStateChange)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond)->MinTime(1.0);
void BM_FleetOrphansFrameAfterAStateChange(benchmark::State& state) { changed_frames(state, true); }
BENCHMARK(BM_FleetOrphansFrameAfterAStateChange)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond)->MinTime(1.0);
void BM_FleetOrphansScrolledFrame(benchmark::State& state) { scrolled_frames(state, true); }
BENCHMARK(BM_FleetOrphansScrolledFrame)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
