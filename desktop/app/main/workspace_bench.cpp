// The workspace's costs: a split-right through the real agent until its
// windows re-read is applied, beside tmux's own split-window and kill-pane;
// the job bridge's round trip beside spawn_job and a wait; writing and
// restoring 50 tabs of 8 views; and the UI thread's share of one tick of a
// window with 20 tabs.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "desktop/app/views/terminal/pane_terminal.hpp"
#include "desktop/app/workspace/jobs.hpp"
#include "desktop/core/kelm.hpp"
#include "desktop/ui/test/testkit.hpp"
#include "kelm/base/subprocess.hpp"

namespace {

using namespace varlith::workspace;
namespace kc = varlith::core;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A private kelm home and tmux folder for the whole run, set before any
// reader of the environment runs.
const fs::path& private_dir() {
  // The block runs once, at the first call; later calls only return the path. TMUX and TMUX_PANE
  // are cleared so that tmux commands do not reach a session the benchmark was started from.
  static const fs::path dir = [] {
    // An array and not a pointer to a literal, because mkdtemp writes the real name over the X's.
    char t[] = "/tmp/ws-bench-XXXXXX";
    fs::path d = ::mkdtemp(t) ? fs::path(t) : fs::temp_directory_path();
    fs::create_directories(d / "home" / "desktop");
    fs::create_directories(d / "tmux");
    ::setenv("VARLITH_HOME", (d / "home").c_str(), 1);
    ::setenv("TMUX_TMPDIR", (d / "tmux").c_str(), 1);
    ::setenv("HOME", d.c_str(), 1);
    ::setenv("SHELL", "/bin/sh", 1);
    ::unsetenv("TMUX");
    ::unsetenv("TMUX_PANE");
    // The same id that Bare gives its workspace. The temporary stream is closed at the end of the
    // statement, so the file is complete before anyone reads it.
    std::ofstream(d / "home" / "desktop" / "client-id") << "dbench000001\n";
    return d;
  }();
  return dir;
}

// The workspace holds raw pointers to the window and the executor, both owned by t. t is declared
// first, so it is destroyed after the entity handle.
struct Bare {
  ui::test::TestApp t;
  ui::AppWindow* w = nullptr;
  WorkspaceEntity e;
  Bare() {
    // The environment has to point to the private folders before the window and the workspace are
    // made.
    private_dir();
    w = &t.open([](ui::AppWindow&) { return ui::div(); });
    varlith::terminal::register_terminal(t.app);
    Workspace ws;
    ws.model = model::make_model(t.app);
    ws.machine.client_id = "dbench000001";
    ws.window = w;
    ws.exec = &t.exec;
    e = t.app.create<Workspace>(std::move(ws));
  }
  template <class F>
  void with(F&& f) {
    e.update(t.app, [&](Workspace& ws, Cx& cx) { f(ws, cx); });
  }
  // Until every job of the window has been applied or dropped.
  void drain() {
    // Jobs finish on other threads, so an idle UI executor does not mean that they are done: the
    // loop yields and looks again while any are in flight. The last call runs what applying the
    // final job may have queued.
    while (jobs_in_flight() > 0) {
      if (t.exec.run_until_idle() == 0) std::this_thread::yield();
    }
    t.exec.run_until_idle();
  }
};

// Does no work of its own, so the two benchmarks below measure only the way there and back.
kc::Task<int> answer() { co_return 1; }

void BM_RunJobRoundTrip(benchmark::State& state) {
  Bare b;
  for (auto _ : state) {
    bool done = false;
    // The callback writes to a local by reference, so the iteration must not end before it has
    // run; the loop below waits for that.
    b.with([&](Workspace& ws, Cx& cx) { run_job(ws, cx, answer(), [&](Workspace&, int, Cx&) { done = true; }); });
    while (!done)
      if (b.t.exec.run_until_idle() == 0) std::this_thread::yield();
  }
}
BENCHMARK(BM_RunJobRoundTrip)->UseRealTime();

void BM_SpawnJobAndWait(benchmark::State& state) {
  // The baseline: the same task waited for directly, without going back through the UI executor.
  for (auto _ : state) benchmark::DoNotOptimize(kc::spawn_job(answer()).wait());
}
BENCHMARK(BM_SpawnJobAndWait)->UseRealTime();

// 50 terminal tabs, each a row of 8 views of this machine.
SavedTabs fifty_tabs() {
  SavedTabs s;
  for (int t = 0; t < 50; t++) {
    st::SavedSplit split;
    split.row = true;
    for (int v = 0; v < 8; v++) {
      // Only the first of the eight leaves has its flag set, and the eight sizes of 1/8 add up to
      // 1.
      split.kids.push_back(SavedNode{st::SavedLeaf{LocalTarget{}, "s" + std::to_string(v), v == 0}});
      split.sizes.push_back(1.0f / 8);
    }
    s.tabs.push_back(st::saved_tab(st::tab::Term{SavedNode{std::move(split)}}));
  }
  s.active = 0;
  return s;
}

void BM_SaveTabs50x8(benchmark::State& state) {
  Bare b;
  b.with([&](Workspace& ws, Cx& cx) {
    // Restored once, before the timed loop, so that only the saving is measured.
    restore_tabs(ws, fifty_tabs(), cx);
    ws.tabs_restored = true;
  });
  for (auto _ : state) b.with([&](Workspace& ws, Cx& cx) { save_tabs(ws, cx); });
}
BENCHMARK(BM_SaveTabs50x8)->UseRealTime();

void BM_RestoreTabs50x8(benchmark::State& state) {
  Bare b;
  SavedTabs saved = fifty_tabs();
  for (auto _ : state) {
    b.with([&](Workspace& ws, Cx& cx) { restore_tabs(ws, saved, cx); });
    // Emptied and drained off the clock: otherwise each pass would add 50 tabs to those already
    // there, and jobs left from one restore would run within the next.
    state.PauseTiming();
    b.with([&](Workspace& ws, Cx&) {
      ws.group.tabs.clear();
      ws.group.active.reset();
    });
    b.drain();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RestoreTabs50x8)->UseRealTime();

// The kelm share the agent benchmarks run against, stopped at exit.
struct Share {
  // Set only when every step of the constructor has succeeded; otherwise error says which one
  // failed, and the benchmarks show it when they skip.
  std::optional<LocalReady> agent;
  std::string error;
  Share() {
    // Called before kelm starts, because the child process inherits the environment set there.
    const fs::path& d = private_dir();
    kelm::RunOptions o;
    o.argv = {KELM_BIN, "--no-tunnel", "--session", "bars"};
    o.dir = d.string();
    o.timeout = std::chrono::seconds(120);
    auto r = kelm::run(o);
    if (!r || !r->ok()) {
      error = "kelm did not start";
      return;
    }
    auto rec = kc::load_agent_record();
    if (!rec) {
      error = "no agent.json";
      return;
    }
    auto v = kc::run_blocking(kc::get_version(kc::loopback_target(*rec)));
    // Two levels can fail: running the task, and the answer it brings.
    if (!v || !*v) {
      error = "the agent does not answer";
      return;
    }
    agent = LocalReady{*rec, **v};
  }
  // The private folder's static was complete before this object was, so it is destroyed later and
  // can still be used here.
  ~Share() {
    if (!agent) return;
    // A pid of 0 or below would make kill signal a whole group of processes.
    if (agent->record.pid > 0) ::kill(static_cast<pid_t>(agent->record.pid), SIGKILL);
    auto tmux = private_dir() / "home" / "runtime" / agent->record.runtime / "bin" / "tmux";
    std::error_code ec;
    // The tmux servers are processes of their own and do not end with the agent, so each socket
    // found gets a kill-server. The folder goes last, since both the sockets and the tmux binary
    // are in it.
    for (auto& e : fs::recursive_directory_iterator(private_dir() / "tmux", ec))
      if (e.is_socket()) {
        kelm::RunOptions o;
        o.argv = {tmux.string(), "-S", e.path().string(), "kill-server"};
        o.timeout = std::chrono::seconds(10);
        (void)kelm::run(o);
      }
    fs::remove_all(private_dir(), ec);
  }
};
// Started at the first use, so a run that selects only the other benchmarks never starts kelm.
Share& share() {
  static Share s;
  return s;
}

void percentiles(benchmark::State& state, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  // With 50 samples the index is 50 * 99 / 100 = 49, the slowest one; p50 takes index 25.
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

// The share's agent made this window's, with "bars" open in one tab; none
// (the benchmark skipped) when the share did not start.
const LocalReady* open_bars(benchmark::State& state, Bare& b) {
  Share& s = share();
  if (!s.agent) {
    state.SkipWithError(s.error.c_str());
    return nullptr;
  }
  b.with([&](Workspace& ws, Cx& cx) {
    ws.machine.local_agent = *s.agent;
    focus_session(ws, LocalTarget{}, "bars", cx);
  });
  // Points into the static share, so it stays valid after this call.
  return &*s.agent;
}

void BM_SplitRightToWindowsApplied(benchmark::State& state) {
  Bare b;
  const LocalReady* agent = open_bars(state, b);
  if (!agent) return;
  // The jobs begun by opening the session must not count in the first split.
  b.drain();
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = Clock::now();
    b.with([&](Workspace& ws, Cx& cx) { send_mux_command(ws, "split-right", std::nullopt, cx); });
    b.drain();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    // The new pane is killed off the clock, so every split starts from the same layout and 50 of
    // them do not run out of room.
    state.PauseTiming();
    (void)kc::run_blocking(local_tmux_job(*agent, {"kill-pane", "-t", "=bars:"}));
    state.ResumeTiming();
  }
  percentiles(state, std::move(ms));
}
BENCHMARK(BM_SplitRightToWindowsApplied)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TmuxSplitWindowAndKillPane(benchmark::State& state) {
  Share& s = share();
  if (!s.agent) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = Clock::now();
    // Here the kill is inside the measured time, unlike in the split-right benchmark.
    auto split = kc::run_blocking(local_tmux_job(*s.agent, {"split-window", "-t", "=bars:"}));
    auto kill = kc::run_blocking(local_tmux_job(*s.agent, {"kill-pane", "-t", "=bars:"}));
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!split || !*split || !kill || !*kill) {
      state.SkipWithError("tmux failed");
      return;
    }
  }
  percentiles(state, std::move(ms));
}
BENCHMARK(BM_TmuxSplitWindowAndKillPane)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);

// The UI thread's time in one pass of an active window with 20 tabs: the
// reads it starts are drained outside the measurement.
void BM_WorkspaceTick20Tabs(benchmark::State& state) {
  Bare b;
  if (!open_bars(state, b)) return;
  b.with([&](Workspace& ws, Cx& cx) {
    split_view(ws, false, std::nullopt, cx);
    // 19 more beside the tab that open_bars opened make 20.
    for (int i = 0; i < 19; i++) {
      TabView v = new_terminal_view(ws, LocalTarget{}, "bars", cx);
      // The id is read first, because v is moved into the tab on the next line, where the id is
      // needed twice more.
      std::uint32_t id = v.id;
      ws.group.tabs.push_back(Tab{term_tab_id(ws.group.next_tab_id++), TermContent{{std::move(v)}, SplitNode::of(id), id}});
    }
  });
  b.drain();
  std::uint32_t n = 0;
  for (auto _ : state) {
    b.with([&](Workspace& ws, Cx& cx) { workspace_tick(ws, ++n, cx); });
    state.PauseTiming();
    b.drain();
    state.ResumeTiming();
  }
  state.counters["tabs"] = 20;
}
BENCHMARK(BM_WorkspaceTick20Tabs)->Iterations(60)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

// Outside the anonymous namespace, because it defines the program's main.
BENCHMARK_MAIN();
