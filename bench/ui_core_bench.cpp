// The framework core: a headless frame of 5,000 elements (build, layout,
// prepaint, paint) and its layout alone, with p50/p99 per frame; frames
// scrolling 100,000 rows of one height and 10,000 of their own heights in
// the lists that build only what is in view, beside a scroll container
// with every row built; and one
// keystroke through 90 bindings six contexts deep, with its allocations;
// and pointer moves, presses and releases through a frame of 5,000
// interactive elements.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "desktop/ui/core/layout.hpp"
#include "desktop/ui/core/list.hpp"
#include "desktop/ui/test/probe_actions.hpp"
#include "desktop/ui/test/testkit.hpp"

// The global operator new is replaced to count allocations; it is malloc
// underneath, so free is its matching release.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<uint64_t> allocations{0};

}  // namespace

void* operator new(size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace ui;

// 250 rows of a label and 19 cells: 5,001 elements with the root.
Element five_thousand(AppWindow&) {
  auto root = div().flex_col().size(pct(100), pct(100)).overflow_hidden();
  for (int r = 0; r < 250; r++) {
    auto row = div().id(element_id("row", r)).flex_row().h(px(20)).gap(2).items(Align::center);
    row.child(text("row " + std::to_string(r)).w(px(60)).ellipsis());
    for (int c = 0; c < 18; c++)
      row.child(div().basis(pct(5)).h(px(16)).bg(Color::hex(0x202020 + uint32_t(c) * 0x080808)).rounded(3).border(1, Color::hex(0x505050)));
    root.child(std::move(row).id(element_id("row", r)));
  }
  return root;
}

void percentiles(benchmark::State& state, std::vector<double>& ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

void BM_HeadlessFrame5000(benchmark::State& state) {
  test::TestApp t;
  auto& w = t.open(five_thousand, {1600, 5200});
  Atlas mono(Atlas::Format::alpha8, 1024), color(Atlas::Format::rgba8, 1024);
  Scene scene;
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    scene.reset(1);
    w.draw(scene, mono, color);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["elements"] = double(w.nodes().size());
  percentiles(state, ms);
}
BENCHMARK(BM_HeadlessFrame5000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Layout5000(benchmark::State& state) {
  test::TestApp t;
  auto& w = t.open(five_thousand, {1600, 5200});
  std::vector<double> ms;
  for (auto _ : state) {
    state.PauseTiming();
    Element tree = five_thousand(w);
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    layout_tree(tree, {1600, 5200}, t.app.text(), 16);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(tree.bounds);
  }
  percentiles(state, ms);
}
BENCHMARK(BM_Layout5000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The 5,000 elements with a hover style and a click listener on each cell.
Element five_thousand_interactive(AppWindow&) {
  auto root = div().flex_col().size(pct(100), pct(100)).overflow_hidden();
  for (int r = 0; r < 250; r++) {
    auto row = div().id(element_id("row", r)).flex_row().h(px(20)).gap(2).items(Align::center);
    row.child(text("row " + std::to_string(r)).w(px(60)).ellipsis());
    for (int c = 0; c < 18; c++)
      row.child(div().id(element_id("cell", c)).basis(pct(5)).h(px(16)).bg(Color::hex(0x202020))
                    .hover([](Style& s) { s.background = Color::hex(0x303036); })
                    .on_click([](const MouseEvent&, EventContext&) {}));
    root.child(std::move(row));
  }
  return root;
}

// A move onto another cell (hover out and in), a press and a release, with
// the frame it asks for laid out between them, as a window does.
void BM_PointerOver5000(benchmark::State& state) {
  test::TestApp t;
  auto& w = t.open(five_thousand_interactive, {1600, 5200});
  std::vector<double> ms;
  int i = 0;
  for (auto _ : state) {
    Point p{100 + float(i % 18) * 80, 10 + float(i % 250) * 20};
    i++;
    auto t0 = std::chrono::steady_clock::now();
    w.on_pointer({PointerEvent::move, MouseButton::left, p});
    w.on_pointer({PointerEvent::down, MouseButton::left, p});
    w.on_pointer({PointerEvent::up, MouseButton::left, p});
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    state.PauseTiming();
    w.build_and_layout();
    state.ResumeTiming();
  }
  percentiles(state, ms);
}
BENCHMARK(BM_PointerOver5000)->Unit(benchmark::kMicrosecond);

// Frames while the wheel turns over a list in an 800×600 window: the turn
// and the whole frame (build, layout, paint) it asks for, with p50/p99,
// the rows built in the last frame and the memory the process grew by.
size_t resident_kib() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long size = 0, rss = 0;
  if (std::fscanf(f, "%lu %lu", &size, &rss) != 2) rss = 0;
  std::fclose(f);
  return rss * 4;
}

void scroll_frames(benchmark::State& state, test::TestApp& t, AppWindow& w, float step, size_t rows_built_of_last) {
  Atlas mono(Atlas::Format::alpha8, 1024), color(Atlas::Format::rgba8, 1024);
  Scene scene;
  std::vector<double> ms;
  size_t before = resident_kib();
  float dir = -1;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    w.on_scroll({{200, 300}, {}, {0, dir * step}, true});
    scene.reset(1);
    w.draw(scene, mono, color);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (w.nodes().size() > 0 && w.find("list")) {
      const Element& l = *w.find("list")->element;
      float max = l.content_size.h - l.bounds.h;
      // Down to the end and back up.
      if (auto* st = w.state(w.find("list")->path); st && (st->scroll.y >= max || st->scroll.y <= 0)) dir = st->scroll.y <= 0 ? -1 : 1;
    }
  }
  (void)t;
  percentiles(state, ms);
  state.counters["rows_built"] = double(rows_built_of_last ? rows_built_of_last : w.nodes().size());
  state.counters["grew_kib"] = double(resident_kib() - std::min(before, resident_kib()));
}

Element uniform_row(size_t i) {
  return div().id(element_id("u", i)).h(px(20)).flex_row().items(Align::center).p(px(2))
      .hover([](Style& s) { s.background = Color::hex(0x303036); })
      .child(text("row " + std::to_string(i)));
}

Element variable_row(size_t i) {
  Element r = div().id(element_id("v", i)).flex_col().p(px(2));
  for (size_t k = 0; k < 1 + i % 20; k++) r.child(text("row " + std::to_string(i) + " line " + std::to_string(k + 1)));
  return r;
}

Element all_rows(size_t n, const ScrollHandle& h, Element (*row)(size_t)) {
  Element l = div().id("list").flex_col().size(pct(100), pct(100)).track_scroll(h);
  l.style.overflow_y = Overflow::scroll;
  for (size_t i = 0; i < n; i++) l.child(row(i).shrink(0));
  return l;
}

void BM_UniformList100000Scrolling(benchmark::State& state) {
  test::TestApp t;
  ScrollHandle h;
  auto& w = t.open([&](AppWindow& win) {
    return div().size(pct(100), pct(100)).flex_col().child(
        uniform_list(win, "list", h, 100000, [](size_t i) -> std::optional<Element> { return uniform_row(i); })
            .grow(1).basis(px(0)).min_h(px(0)));
  }, {800, 600});
  scroll_frames(state, t, w, float(state.range(0)), 0);
  state.counters["rows_built"] = double(h.rows().built);
}
// Two notches of the wheel a frame, and about two screens.
BENCHMARK(BM_UniformList100000Scrolling)->Arg(120)->Arg(997)->Unit(benchmark::kMillisecond)->Iterations(2000);

void BM_List10000Scrolling(benchmark::State& state) {
  test::TestApp t;
  ListState rows(10000, 120);
  auto& w = t.open([&](AppWindow& win) {
    return div().size(pct(100), pct(100)).flex_col().child(
        list(win, "list", rows, [](size_t i) -> std::optional<Element> { return variable_row(i); })
            .grow(1).basis(px(0)).min_h(px(0)));
  }, {800, 600});
  scroll_frames(state, t, w, float(state.range(0)), 0);
  state.counters["rows_built"] = double(rows.handle().rows().built);
  state.counters["rows_measured"] = double(rows.measured());
}
// Two notches a frame; and 1,499 px a frame, through all 10,000 rows and
// back (its growth is the memory a list of them keeps).
BENCHMARK(BM_List10000Scrolling)->Arg(120)->Arg(1499)->Unit(benchmark::kMillisecond)->Iterations(2000);

// Today's way: a scroll container with every row built, the 100,000 rows
// of one height (0) or the 10,000 of their own (1).
void BM_ScrollAreaAllRowsScrolling(benchmark::State& state) {
  test::TestApp t;
  ScrollHandle h;
  bool variable = state.range(0);
  size_t n = variable ? 10000 : 100000;
  auto& w = t.open([&](AppWindow&) { return all_rows(n, h, variable ? variable_row : uniform_row); }, {800, 600});
  scroll_frames(state, t, w, 120, n);
}
BENCHMARK(BM_ScrollAreaAllRowsScrolling)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Keystroke90Bindings6Deep(benchmark::State& state) {
  test::TestApp t;
  const char* contexts[] = {"Workspace", "Pane", "Vault", "Editor", "Title", "Input"};
  std::vector<KeyBindingSpec> batch;
  const char* keys[] = {"ctrl-a", "ctrl-b", "ctrl-d", "ctrl-e", "ctrl-f", "ctrl-g", "ctrl-h", "ctrl-i", "ctrl-j",
                        "ctrl-k", "ctrl-l", "ctrl-m", "ctrl-o", "ctrl-p", "ctrl-q"};
  for (int i = 0; i < 89; i++) {
    std::string_view ctx = i % 3 == 0 ? std::string_view() : std::string_view(contexts[i % 6]);
    batch.push_back({keys[i % 15], demo::NewSession::boxed(), ctx});
  }
  batch.push_back({"ctrl-shift-n", demo::NewNote::boxed(), "Title > Input"});
  if (!t.app.keymap().add(std::move(batch))) state.SkipWithError("bad keymap");
  FocusHandle focus = t.app.focus_handle();
  int handled = 0;
  auto& w = t.open([&](AppWindow&) {
    Element e = div().id("input").key_context("Input").track_focus(focus).h(px(20));
    for (int d = 4; d >= 0; d--) e = div().id(element_id("level", d)).key_context(contexts[d]).child(std::move(e));
    return std::move(e).on_action<demo::NewNote>([&](const demo::NewNote&, EventContext&) { handled++; });
  });
  w.focus(focus);
  t.run_until_idle();
  KeyEvent key{true, false, "n", 0x4e, mod_control | mod_shift, ""};
  uint64_t before = allocations.load();
  for (auto _ : state) w.on_key(key);
  state.counters["allocs_per_key"] = double(allocations.load() - before) / double(state.iterations());
  if (handled != int(state.iterations())) state.SkipWithError("the action was not handled");
}
BENCHMARK(BM_Keystroke90Bindings6Deep)->Unit(benchmark::kMicrosecond);

}  // namespace
