// The chat view's frames over a conversation of 2,000 and 20,000 messages
// (user questions, answers in Markdown, tool calls with their results) in
// a 900×700 window, with no agent behind it: the first frame of a fresh
// app, a frame scrolled to another place, and a frame after one message
// came while the view follows the end. p50 and p99 beside a 16.7 ms frame.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "desktop/app/shell/start.hpp"
#include "desktop/app/shell/themes.hpp"
#include "desktop/app/testkit/rounds.hpp"
#include "desktop/app/views/chat/chat_view.hpp"
#include "desktop/ui/test/testkit.hpp"

namespace {

using namespace varlith;
namespace kc = varlith::core;
namespace cc = varlith::core::chat;

cc::Block block(std::string type, std::string text = "", std::string name = "", std::string call = "") {
  cc::Block b;
  b.type = std::move(type);
  b.text = std::move(text);
  b.name = std::move(name);
  b.callId = std::move(call);
  return b;
}

// Message i of a conversation: a question, an answer of a few sentences
// with inline Markdown, a Bash call, its result, in turn.
cc::Message message(std::size_t i) {
  cc::Message m;
  m.id = fmt::format("m{}", i);
  m.offset = std::int64_t(i) * 400;
  m.turn = fmt::format("t{}", i / 4);
  m.ts = 1'700'000'000'000 + std::int64_t(i) * 1000;
  const std::string call = fmt::format("c{}", i / 4);
  switch (i % 4) {
    case 0:
      m.role = "user";
      m.blocks.push_back(block("text", fmt::format("Question {}: what does the build do when a test fails?", i)));
      break;
    case 1:
      m.role = "assistant";
      m.blocks.push_back(block("text", fmt::format("It stops at the **first** failure of batch {} and prints its log; "
                                                   "`make test` then lists the `slowest` entries. See the notes for "
                                                   "the flags that keep going past a failure.",
                                                   i)));
      break;
    case 2:
      m.role = "assistant";
      m.blocks.push_back(block("tool_call", "", "Bash", call));
      m.blocks.back().summary = "ninja -C build/test -j4";
      break;
    default: {
      m.role = "tool";
      cc::Block r = block("tool_result", "", "", call);
      r.output = "[1/3] Building\n[2/3] Linking\n[3/3] Done";
      m.blocks.push_back(std::move(r));
    }
  }
  return m;
}

std::vector<cc::Message> conversation(std::size_t n) {
  std::vector<cc::Message> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(message(i));
  return out;
}

kc::Connector unreachable() {
  return kc::make_connector([](bool) -> kc::Task<kc::Result<kc::ApiTarget>> { co_return kc::fail("no machine"); });
}

struct ChatWindow {
  ui::test::TestApp t;
  std::optional<chat::ChatViewEntity> view;
  ui::AppWindow* w = nullptr;
  // Without `open_now` the window is opened by open(), which draws its
  // first frame's build and layout.
  explicit ChatWindow(std::size_t n, bool open_now = true) {
    start_app(t.app);
    apply_settings(t.app);
    kc::agents::AgentPane pane;
    pane.id = "%1";
    pane.state = "idle";
    view = chat::new_chat_view_for_agent(unreachable(), "%1", true, false, pane, t.app, t.exec, nullptr);
    cc::Snapshot s;
    s.sessionId = "s";
    s.messages = conversation(n);
    view->update(t.app, [&](chat::ChatView& v, chat::Cx& cx) { chat::apply_update(v, kc::chat_event::Snapshot{std::move(s)}, cx); });
    if (open_now) open();
  }
  void open() { w = &t.open([this](ui::AppWindow& win) { return chat::render_chat_view(*view, win); }, {900, 700}); }
  void frame() {
    w->build_and_layout();
    paint();
  }
  void paint() {
    ui::Atlas mono(ui::Atlas::Format::alpha8, 1024), color(ui::Atlas::Format::rgba8, 1024);
    ui::Scene scene;
    w->paint(scene, mono, color);
    benchmark::DoNotOptimize(scene);
  }
  template <class F>
  void with(F f) {
    view->update(t.app, [&](chat::ChatView& v, chat::Cx& cx) { f(v, cx); });
  }
  void counters(benchmark::State& state) {
    const auto& rows = view->read(t.app).scroll_handle.rows();
    state.counters["messages"] = double(view->read(t.app).conversation.messages.size());
    state.counters["rows"] = double(rows.count);
    state.counters["built"] = double(rows.built);
  }
};

// A fresh app each round: nothing shaped or laid out before. The window's
// opening builds and lays out its first frame; it is timed with that
// frame's paint.
void BM_ChatFirstFrame(benchmark::State& state) {
  desk_bench::Rounds first;
  std::optional<std::size_t> nodes;
  for (auto _ : state) {
    state.PauseTiming();
    auto win = std::make_unique<ChatWindow>(std::size_t(state.range(0)), false);
    state.ResumeTiming();
    first.time([&] {
      win->open();
      win->paint();
    });
    nodes = win->w->nodes().size();
    win->counters(state);
    state.PauseTiming();
    win.reset();
    state.ResumeTiming();
  }
  first.report(state);
  state.counters["nodes"] = double(nodes.value_or(0));
}
BENCHMARK(BM_ChatFirstFrame)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(10);

// Each frame 300 px further up, then back down from the top: new rows come
// into view every frame.
void BM_ChatScrolledFrame(benchmark::State& state) {
  ChatWindow win(std::size_t(state.range(0)));
  win.frame();
  win.with([](chat::ChatView& v, chat::Cx&) { v.follow = false; });
  float y = win.view->read(win.t.app).scroll_handle.max_offset().y, step = -300;
  desk_bench::time_frames(state, *win.w, [&] {
    float max = win.view->read(win.t.app).scroll_handle.max_offset().y;
    if (y + step < 0 || y + step > max) step = -step;
    y += step;
    win.with([&](chat::ChatView& v, chat::Cx&) { v.scroll_handle.scroll_to(y); });
    win.w->refresh();
  });
  win.counters(state);
}
BENCHMARK(BM_ChatScrolledFrame)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// One message more before each frame, the view at the end following it.
void BM_ChatFrameAfterAMessage(benchmark::State& state) {
  std::size_t n = std::size_t(state.range(0));
  ChatWindow win(n);
  win.frame();
  desk_bench::time_frames(state, *win.w, [&] {
    win.with([&](chat::ChatView& v, chat::Cx& cx) { chat::apply_update(v, kc::chat_event::Append{{message(n++)}}, cx); });
    win.w->refresh();
  });
  win.counters(state);
}
BENCHMARK(BM_ChatFrameAfterAMessage)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
