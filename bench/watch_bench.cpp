// The control-mode reader's two steps on every output byte of every pane:
// unescaping tmux's %output data and scanning it for escape sequences.
#include <benchmark/benchmark.h>

#include <random>

#include "kelm/watch/watcher.hpp"

namespace {

// Terminal output as tmux escapes it: text, line ends as \015\012, an
// escape sequence now and then.
std::string escapedOutput(std::size_t n) {
  std::mt19937 rng(7);
  std::string s;
  while (s.size() < n) {
    for (int i = 0; i < 70; ++i) s.push_back(char('a' + rng() % 26));
    s += (rng() % 8 == 0) ? "\\033[1;32mok\\033[0m" : "";
    s += "\\015\\012";
  }
  return s;
}

void BM_Unescape(benchmark::State& st) {
  std::string in = escapedOutput(1 << 20);
  for (auto _ : st) benchmark::DoNotOptimize(kelm::watch::unescape(in));
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(in.size()));
}
BENCHMARK(BM_Unescape);

void BM_Scan(benchmark::State& st) {
  std::string bytes = kelm::watch::unescape(escapedOutput(1 << 20));
  kelm::watch::oscScanner s;
  for (auto _ : st) benchmark::DoNotOptimize(s.scan(bytes));
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_Scan);

}  // namespace
