// The frame's costs: a whole headless frame (build, layout, paint) with 12
// and with 200 tabs, and without tabs with and without the restore card;
// layout_strip over 200 keys; the frames the strip takes to settle after a
// tab is added (reported as a counter); a join link's QR code encoded, and
// encoded and painted.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "desktop/app/main/bench_workspace.hpp"
#include "desktop/app/views/sidebar/panel.hpp"
#include "desktop/app/views/terminal/pane_terminal.hpp"
#include "desktop/app/shell/actions.hpp"
#include "desktop/app/shell/icons.hpp"
#include "desktop/app/workspace/flow_host.hpp"
#include "desktop/app/workspace/frame.hpp"
#include "desktop/ui/test/testkit.hpp"

namespace {

using namespace varlith::workspace;

// Times whole frames, strip layout and QR work, with set-up kept outside the timed loops. The
// frame benchmarks build a Window, which opens a headless workspace, fills it with terminal tabs
// and draws until the strip is settled, so that timing starts from a stable layout. The settling
// benchmark instead times adding a tab together with the frames that follow. The strip layout and
// QR benchmarks need no window.
const ui::test::PrivateHome private_home{"frame-bench-home"};

struct Window : BenchWorkspace {
  explicit Window(int tabs) {
    // The frame with its sidebar, as the program docks it.
    varlith::sidebar::register_sidebar(t.app);
    open([](Workspace& ws) { ws.machine.local_agent = LocalReady{}; });
    e->update(t.app, [&](Workspace& ws, Cx& cx) {
      // open() assigns w only as it returns, so the record can't get its window in the prepare
      // callback and gets it here.
      ws.window = w;
      host_views(ws, cx);
      for (int i = 0; i < tabs; i++) add(ws, cx, i);
      ws.group.active = std::size_t(tabs - 1);
    });
    settle();
  }
  void add(Workspace& ws, Cx& cx, int i) {
    TermContent c;
    c.views.push_back(new_terminal_view(ws, LocalTarget{}, "session-" + std::to_string(i), cx));
    // The view has to be in the list first: the focus takes its id, and the layout is a single
    // leaf of that same id.
    c.focused = c.views[0].id;
    c.layout = SplitNode::of(c.focused);
    ws.group.tabs.push_back(Tab{term_tab_id(ws.group.next_tab_id++), std::move(c)});
  }
  // Frames drawn until the strip asks for no more.
  int settle() {
    // A strip that is settled at once gives 1, the frame that showed it. A result of 11 means ten
    // frames were built and the strip still asked for another.
    int frames = 0;
    for (; frames < 10; frames++) {
      w->build_and_layout();
      if (!frame_of(const_cast<Workspace&>(e->read(t.app))).strip.changed) break;
    }
    return frames + 1;
  }
};

void BM_Frame(benchmark::State& state) {
  Window win(int(state.range(0)));
  // The atlases live across iterations, while each iteration makes and destroys its own scene
  // within the measured time.
  ui::Atlas mono(ui::Atlas::Format::alpha8, 1024), color(ui::Atlas::Format::rgba8, 1024);
  for (auto _ : state) {
    ui::Scene scene;
    win.w->draw(scene, mono, color);
    benchmark::DoNotOptimize(scene);
  }
}
BENCHMARK(BM_Frame)->Arg(12)->Arg(200)->Repetitions(5)->ReportAggregatesOnly(false)->Unit(benchmark::kMillisecond);

void BM_FrameRestoreCard(benchmark::State& state) {
  Window win(0);
  // Argument 0 leaves the window without a card as the baseline, so the difference to argument 1
  // is what the card costs.
  if (state.range(0))
    win.e->update(win.t.app, [&](Workspace& ws, Cx& cx) {
      varlith::core::PendingInfo p;
      p.id = "p1";
      p.sessions = {"bars", "work", "notes"};
      p.windows = 7;
      p.agents = {{"claude", 2}, {"codex", 1}};
      p.resumes = 2;
      p.runs = {"r1"};
      Hosted<varlith::restores::RestoreHost> h{ws, cx};
      ws.restore.hold(h, RestorePrompt{std::move(p), LocalPrompt{}, {}, {}});
    });
  // The card arrives after the constructor has settled the window, so it is settled again before
  // timing.
  win.settle();
  ui::Atlas mono(ui::Atlas::Format::alpha8, 1024), color(ui::Atlas::Format::rgba8, 1024);
  for (auto _ : state) {
    ui::Scene scene;
    win.w->draw(scene, mono, color);
    benchmark::DoNotOptimize(scene);
  }
}
BENCHMARK(BM_FrameRestoreCard)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A join link of 120 bytes, as the card makes it.
const std::string kLink120 = varlith::stable_link(varlith::join_link(
    "https://a-long-tunnel-name-for-this-machine.example", std::string(120 - 78, 'k')));

void BM_QrEncode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(varlith::encode_qr(kLink120));
  state.counters["bytes"] = double(kLink120.size());
}
BENCHMARK(BM_QrEncode)->Unit(benchmark::kMicrosecond);

void BM_QrEncodeAndPaint(benchmark::State& state) {
  for (auto _ : state) {
    ui::Scene scene;
    varlith::paint_qr_modules(varlith::encode_qr(kLink120), {0, 0, 232, 232}, scene);
    benchmark::DoNotOptimize(scene);
  }
}
BENCHMARK(BM_QrEncodeAndPaint)->Unit(benchmark::kMicrosecond);

void BM_LayoutStrip200(benchmark::State& state) {
  std::vector<std::string> keys;
  for (int i = 0; i < 200; i++) keys.push_back("term" + std::to_string(i));
  kit::StripState s;
  s.cell->row = {0, 0, 900, 36};
  // Geometry is filled in by hand in place of a drawn frame: tabs 120 wide at a step of 124 end at
  // 199 * 124 + 120 = 24796, far beyond the 900 wide row.
  for (int i = 0; i < 200; i++) s.cell->children.push_back({float(i) * 124, 0, 120, 30});
  for (auto _ : state) benchmark::DoNotOptimize(kit::layout_strip(s, keys, {}, 199));
}
BENCHMARK(BM_LayoutStrip200);

void BM_FramesToSettleAfterANewTab(benchmark::State& state) {
  Window win(12);
  int frames = 0;
  for (auto _ : state) {
    win.e->update(win.t.app, [&](Workspace& ws, Cx& cx) {
      // The tab count serves as the next number: the window starts with session-0 to session-11,
      // so the first one added is session-12.
      win.add(ws, cx, int(ws.group.tabs.size()));
      ws.group.active = ws.group.tabs.size() - 1;
    });
    // Overwritten in each round, so the counter reports the last round's frames.
    frames = win.settle();
  }
  state.counters["frames"] = frames;
}
// Tabs are never removed, so the fixed count bounds the growth: 12 tabs at the start, 32 at the
// end.
BENCHMARK(BM_FramesToSettleAfterANewTab)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
