// The framework core: a headless frame of 5,000 elements (build, layout,
// prepaint, paint) and its layout alone, with p50/p99 per frame; and one
// keystroke through 90 bindings six contexts deep, with its allocations;
// and pointer moves, presses and releases through a frame of 5,000
// interactive elements.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>

#include "desktop/ui/core/layout.hpp"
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
