// Shaping throughput of the desktop's text system, in glyphs per second:
// Latin, CJK through fontconfig fallback, and colour emoji; "cold" shapes
// every time, "cached" goes through the line cache as frames do.
#include <benchmark/benchmark.h>

#include "desktop/ui/text/builtin_fonts.hpp"
#include "desktop/ui/text/text.hpp"

namespace {

// Measures how fast text becomes glyphs, with and without the line cache. The benchmarks share one
// TextSystem, built with the built-in fonts on the first call of text() and kept until the process
// ends, so font loading stays out of the timed loops. shape() picks a sample by kind, counts its
// glyphs once, then repeats either shape_line or layout_line on it.
ui::TextSystem& text() {
  static ui::TextSystem* t = [] {
    auto* s = new ui::TextSystem;
    for (auto batch : {ui::builtin_terminal_faces(), ui::builtin_ui_faces()}) {
      std::vector<std::span<const uint8_t>> data;
      for (auto& f : batch) data.push_back(f.data);
      (void)s->add_fonts(data);
    }
    return s;
  }();
  return *t;
}

const char* sample(int kind) {
  switch (kind) {
    case 0: return "The quick brown fox jumps over the lazy dog while workers report done.";
    case 1: return "\xe6\xbc\xa2\xe5\xad\x97\xe3\x81\xae\xe6\x96\x87\xe7\xab\xa0\xe3\x81\xaf\xe4\xb8\xad\xe5\x9b\xbd\xe8\xaa\x9e\xe3\x81\xa8\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xa7\xe3\x81\x99";
    default: return "\xf0\x9f\x98\x80\xf0\x9f\x9a\x80\xe2\x9c\x85\xf0\x9f\x94\xa5\xf0\x9f\x8e\x89\xf0\x9f\x91\x8d\xf0\x9f\x90\x9b\xf0\x9f\x92\xa1";
  }
}

void shape(benchmark::State& state, int kind, bool cached) {
  std::string s = sample(int(kind));
  ui::TextRun run;
  // The length is in bytes of UTF-8, not characters, so the single run covers the whole sample.
  run.len = s.size();
  run.font.family = "Geist";
  auto& t = text();
  size_t glyphs = t.shape_line(s, 16, std::span(&run, 1)).glyphs.size();
  for (auto _ : state) {
    if (cached) {
      benchmark::DoNotOptimize(t.layout_line(s, 16, std::span(&run, 1)));
      // Ends a frame after each lookup, so an iteration stands for one frame showing one line.
      t.finish_frame();
    } else {
      benchmark::DoNotOptimize(t.shape_line(s, 16, std::span(&run, 1)));
    }
  }
  // The text never changes, so glyphs per pass times passes is the total, which kIsRate divides by
  // the time: 70 glyphs over 1,000 passes in 0.01 s give 7 million a second.
  state.counters["glyphs/s"] = benchmark::Counter(double(glyphs) * double(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(shape, latin_cold, 0, false);
BENCHMARK_CAPTURE(shape, latin_cached, 0, true);
BENCHMARK_CAPTURE(shape, cjk_fallback_cold, 1, false);
BENCHMARK_CAPTURE(shape, cjk_fallback_cached, 1, true);
BENCHMARK_CAPTURE(shape, emoji_cold, 2, false);
BENCHMARK_CAPTURE(shape, emoji_cached, 2, true);

}  // namespace
