// The agent graph page's costs on a session of 500 agents and 600 edges (a
// tree of 499 orchestration edges, four workers a lead, and 101 team
// edges), and of 100, 1,000, 5,000 and 50,000 agents in the same shape: a headless
// frame (build, layout and paint) of the page fitted to a 1280×800 window
// with nothing changed, one panned by the wheel, one after a new answer that
// changed an agent's state and one after an answer with a worker more or
// less (applying the answer timed with the frame), p50 and p99 beside a
// 16.7 ms frame; and the cards'
// layout of those 500 nodes, beside `dot -Tplain` laying out the same graph
// when dot is on PATH; the history panel's frame with 1,000 handoffs in its
// list; and the all-sessions read (the session list, every session's graph
// at most 8 at once, the merge) of a real share of 50 sessions, each with an
// agent pane.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "desktop/app/shell/start.hpp"
#include "desktop/app/shell/themes.hpp"
#include "desktop/app/testkit/home.hpp"
#include "desktop/app/testkit/rounds.hpp"
#include "desktop/app/testkit/share.hpp"
#include "desktop/app/views/graph/graph_view.hpp"
#include "desktop/app/workspace/api/services.hpp"
#include "desktop/ui/test/testkit.hpp"
#include "kelm/base/subprocess.hpp"

namespace {

using namespace varlith;
using namespace varlith::graph;
using namespace std::chrono_literals;

const std::string private_home = desk_bench::private_home("graph-bench-home");

Graph big_graph(int agents = 500) {
  Graph g;
  g.session = "bars";
  const char* states[] = {"working", "idle", "waiting", "done"};
  for (int i = 0; i < agents; i++) {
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
  for (int i = 1; i < agents; i++)
    g.edges.push_back({fmt::format("%{}", (i - 1) / 4 + 1), fmt::format("%{}", i + 1), "orch"});
  for (int i = 0; i < agents / 5 + 1 && 3 + i * 4 <= agents; i++)
    g.edges.push_back({fmt::format("%{}", 2 + i * 4), fmt::format("%{}", 3 + i * 4), "team"});
  return g;
}

// A view of session bars on this machine, its layout in the private home.
GraphView bench_view(ui::App& app) {
  GraphView init;
  init.machine_label = "box";
  init.session_name = "bars";
  init.is_local = true;
  init.state_file = std::filesystem::path(private_home) / "graph.json";
  init.focus_handle = app.focus_handle();
  return init;
}

// How a frame of the page changes before it is drawn.
enum class Change { none, pan, model, node };

void graph_page_frames(benchmark::State& state, Change change) {
  const int agents = int(state.range(0));
  ui::test::TestApp t;
  start_app(t.app);
  apply_settings(t.app);
  std::optional<GraphViewEntity> view = t.app.create<GraphView>(bench_view(t.app));
  Graph g = big_graph(agents);
  view->update(t.app, [&](GraphView& v, Cx& cx) { apply_graph_answer(v, MergedGraph{g, {}}, cx); });
  ui::AppWindow& w = t.open([&](ui::AppWindow& win) { return render_graph_page(*view, win); }, {1280, 800});
  t.run_until_idle();
  for (int i = 0; i < 3; i++) w.build_and_layout();  // the fit lands
  if (drawn_positions(view->read(t.app)).size() != std::size_t(agents)) {
    state.SkipWithError(fmt::format("{} cards drawn", drawn_positions(view->read(t.app)).size()).c_str());
    return;
  }
  int round = 0;
  std::optional<MergedGraph> answer;
  auto before = [&] {
    round++;
    if (change == Change::pan) {
      // Back and forth across the canvas, a wheel's step at a time.
      float dx = (round / 40) % 2 ? 60.f : -60.f;
      view->update(t.app, [&](GraphView& v, Cx& cx) { on_graph_wheel(v, Wheel{{dx, 0}, {640, 400}, false}, cx); });
    } else if (change == Change::model) {
      // One agent's state changes: the answer differs, the model is new.
      // The answer comes decoded from the read; applying it is part of
      // the frame the person waits for.
      g.nodes[std::size_t(round) % g.nodes.size()].state = round % 2 ? "working" : "idle";
      answer = MergedGraph{g, {}};
    } else if (change == Change::node) {
      // A worker joins the lead and leaves again: the cards are placed anew.
      Graph next = g;
      if (round % 2) {
        next.nodes.push_back(next.nodes.back());
        next.nodes.back().id = "%new";
        next.edges.push_back({"%1", "%new", "orch"});
      }
      answer = MergedGraph{std::move(next), {}};
    }
  };
  auto apply = [&] {
    view->update(t.app, [&](GraphView& v, Cx& cx) { apply_graph_answer(v, std::move(*answer), cx); });
  };
  if (change == Change::model || change == Change::node) desk_bench::time_frames(state, w, before, apply);
  else desk_bench::time_frames(state, w, before);
  state.counters["zoom"] = view->read(t.app).zoom;
}

void BM_GraphPageFrame(benchmark::State& state) { graph_page_frames(state, Change::none); }
BENCHMARK(BM_GraphPageFrame)->Unit(benchmark::kMillisecond)->MinTime(3.0)->Arg(100)->Arg(500)->Arg(1000)->Arg(5000)->Arg(50000);
void BM_GraphPagePanned(benchmark::State& state) { graph_page_frames(state, Change::pan); }
BENCHMARK(BM_GraphPagePanned)->Unit(benchmark::kMillisecond)->MinTime(3.0)->Arg(500)->Arg(5000)->Arg(50000);
void BM_GraphPageNewModel(benchmark::State& state) { graph_page_frames(state, Change::model); }
BENCHMARK(BM_GraphPageNewModel)->Unit(benchmark::kMillisecond)->MinTime(3.0)->Arg(500)->Arg(5000)->Arg(50000);
void BM_GraphPageNewNode(benchmark::State& state) { graph_page_frames(state, Change::node); }
BENCHMARK(BM_GraphPageNewNode)->Unit(benchmark::kMillisecond)->MinTime(3.0)->Arg(500)->Arg(5000)->Arg(50000);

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

std::vector<core::OrchEvent> handoffs(int n) {
  const char* kinds[] = {"send", "delivered", "done", "idle", "adopt"};
  std::vector<core::OrchEvent> out;
  for (int i = 0; i < n; i++) {
    core::OrchEvent e;
    e.id = fmt::format("e{}", i);
    e.run = "r1";
    e.ts = 1797739200000 + i * 1000;
    e.kind = kinds[i % 5];
    e.from = "%1", e.fromName = "lead";
    e.to = fmt::format("%{}", 2 + i % 40), e.toName = fmt::format("worker {}", i % 40);
    e.title = "Read the board and write the plan for the next step";
    e.text = "kelm worker send: read the failing test and fix the parser";
    if (i % 7 == 0) e.ok = false, e.why = "the pane is gone";
    if (i % 3 == 0) e.doc = fmt::format("d{}", i), e.sha256 = "abc";
    e.stopReason = "end_turn";
    out.push_back(std::move(e));
  }
  return out;
}

void BM_HistoryPanelFrame(benchmark::State& state) {
  ui::test::TestApp t;
  start_app(t.app);
  apply_settings(t.app);
  GraphView init = bench_view(t.app);
  init.history_open = true;
  init.history_runs = {"r1"};
  init.history_state = history::Loaded{handoffs(int(state.range(0))), {{"r1", "Fix the parser"}}};
  std::optional<GraphViewEntity> view = t.app.create<GraphView>(std::move(init));
  Graph g = big_graph();
  g.nodes.resize(40);
  g.edges.clear();
  for (auto& n : g.nodes) n.run = "r1";
  view->update(t.app, [&](GraphView& v, Cx& cx) { apply_graph_answer(v, MergedGraph{g, {}}, cx); });
  ui::AppWindow& w = t.open([&](ui::AppWindow& win) { return render_graph_page(*view, win); }, {1280, 800});
  t.run_until_idle();
  for (int i = 0; i < 3; i++) w.build_and_layout();
  desk_bench::time_frames(state, w);
}
BENCHMARK(BM_HistoryPanelFrame)->ArgName("handoffs")->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// A real share of 50 sessions, each with a fake claude pane; made once,
// stopped at exit.
struct FiftySessions {
  desk_test::Share share;
  bool ready = false;
  FiftySessions() {
    share.start("s0");
    std::filesystem::create_directories(share.dir / "bin");
    std::filesystem::create_symlink(KELM_FAKEAGENT_BIN, share.dir / "bin" / "claude");
    std::string claude = (share.dir / "bin" / "claude").string();
    share.tmux_cmd({"new-window", "-d", "-t", "=s0:", claude, "--box", "claude"});
    for (int i = 1; i < 50; i++)
      share.tmux_cmd({"new-session", "-d", "-s", fmt::format("s{}", i), claude, "--box", "claude"});
    desk_test::ScopedEnv home("VARLITH_HOME", share.home.string());
    // Ready once every session's own graph holds its agent: the list of
    // sessions comes sooner.
    for (int tries = 0; tries < 600 && !ready; tries++) {
      auto names = core::run_blocking(graph_sessions_job(core::local_connector()));
      ready = names && *names && (*names)->size() == 50;
      for (std::size_t i = 0; ready && i < (*names)->size(); i++) {
        auto g = core::run_blocking(fetch_graph(core::local_connector(), (**names)[i]));
        ready = g && *g && !(**g).nodes.empty();
      }
      if (!ready) std::this_thread::sleep_for(100ms);
    }
  }
  ~FiftySessions() { share.stop(); }
};

void BM_AllSessionsRead(benchmark::State& state) {
  static FiftySessions share;
  if (!share.ready) {
    state.SkipWithError("the share did not list 50 sessions");
    return;
  }
  desk_test::ScopedEnv home("VARLITH_HOME", share.share.home.string());
  ui::test::TestApp t;
  start_app(t.app);
  ui::AppWindow& w = t.open([](ui::AppWindow&) { return ui::div(); }, {1280, 800});
  w.on_focus(true);
  desk_bench::Rounds rounds;
  std::size_t nodes = 0, sessions = 0;
  for (auto _ : state) {
    std::optional<GraphViewEntity> view;
    rounds.time([&] {
      view = new_graph_view("box", "", std::nullopt, core::local_connector(), t.app, t.exec, &w,
                            std::filesystem::path(private_home) / "graph.json");
      for (;;) {
        if (t.exec.run_until_idle() == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        const GraphView& v = view->read(t.app);
        if (v.graph_answer || v.graph_error) break;
      }
    });
    const GraphView& v = view->read(t.app);
    if (v.graph_error) {
      state.SkipWithError(v.graph_error->c_str());
      return;
    }
    nodes = v.graph_answer->nodes;
    std::set<std::string> from;
    for (const auto& [id, session] : v.node_sessions) from.insert(session);
    sessions = from.size();
    view.reset();
    t.run_until_idle();
    while (workspace::api::view_jobs_in_flight() > 0) {
      t.exec.run_until_idle();
      std::this_thread::sleep_for(1ms);
    }
  }
  rounds.report(state, false);
  state.counters["nodes"] = double(nodes);
  state.counters["sessions"] = double(sessions);
}
BENCHMARK(BM_AllSessionsRead)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
