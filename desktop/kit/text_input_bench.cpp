// A keystroke to its frame in a text input holding 1 MiB of lines (an insert
// in the middle), with its p50 and p99: the edit, its Change and the layout
// of the rows in view.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include "desktop/kit/input.hpp"
#include "desktop/kit/text_input.hpp"
#include "desktop/ui/test/testkit.hpp"

namespace {

using namespace ui;

void BM_KeystrokeInTheMiddleOf1MiB(benchmark::State& state) {
  test::TestApp t;
  kit::init(t.app);
  auto notes = t.app.create<kit::TextInput>(t.app, kit::TextInputOptions{.multi_line = true, .min_rows = 1, .max_rows = 8});
  t.open([&](AppWindow& win) { return div().p(px(16)).child(kit::TextInput::render(notes, win, "notes").w(px(360))); }, {800, 600});
  std::string half;
  for (int i = 0; half.size() < (1u << 19); i++)
    half += "line " + std::to_string(i) + " of the notes, long enough to wrap at times\n";
  // Half pasted, the caret taken to the start, the other half pasted: the
  // caret sits in the middle of 1 MiB.
  t.click("notes");
  t.set_clipboard_text(half);
  t.key("ctrl-v");
  t.key("ctrl-a");
  t.key("left");
  t.key("ctrl-v");
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    t.type("x");  // runs until idle: the key, the edit and the frame
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double p) { return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, size_t(p * double(ms.size() - 1) + 0.5))]; };
  state.counters["p50_ms"] = at(0.5);
  state.counters["p99_ms"] = at(0.99);
  state.counters["bytes"] = double(notes.read(t.app).text().size());
}
BENCHMARK(BM_KeystrokeInTheMiddleOf1MiB)->Unit(benchmark::kMillisecond)->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
