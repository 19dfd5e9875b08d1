// A large job log split into its steps and laid out for the terminal, as
// `kelm ci log --all` does: 20 MB over 40 steps. The peak resident size of
// the process is reported beside the time.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "kelm/actions/joblog.hpp"

namespace {

// The steps start one minute apart, from 12:00 to 12:39, and each line is stamped with the minute
// of its step, so the times tie the lines to the steps.
struct BigLog {
  std::string text;
  std::vector<kelm::actions::Step> steps;
  BigLog() {
    const int kSteps = 40;
    for (int i = 0; i < kSteps; ++i) {
      char start[32];
      std::snprintf(start, sizeof start, "2024-05-01T12:%02d:00Z", i);
      steps.push_back({i + 1, "step " + std::to_string(i + 1), "completed", i == 20 ? "failure" : "success", start, ""});
    }
    std::size_t line = 0;
    // Stops at the first whole line that reaches 20 * 1024 * 1024 bytes, so the text never ends
    // inside a line.
    while (text.size() < (20u << 20)) {
      int step = std::min(kSteps - 1, int(line * kSteps / 360000));
      char stamp[40];
      std::snprintf(stamp, sizeof stamp, "2024-05-01T12:%02d:%02d.%07zuZ ", step % 60, int(line % 60), line % 10000000);
      text += stamp;
      switch (line % 7) {
        case 0: text += "##[group]Run make -j8 test\n"; break;
        case 1: text += "##[endgroup]\n"; break;
        case 2: text += "\x1b[32m  ok\x1b[0m   kelm/actions/joblog_test.cpp case " + std::to_string(line) + "\n"; break;
        case 3: text += "##[error]expected 3 but got 4 at line " + std::to_string(line) + "\n"; break;
        default: text += "compiling src/module_" + std::to_string(line) + ".cpp with -O2 -g -Wall -Wextra\n"; break;
      }
      ++line;
    }
  }
};

// Built on the first call, which the benchmark makes before its timed loop.
const BigLog& big() {
  static const BigLog b;
  return b;
}

void BM_SplitAndRenderJobLog(benchmark::State& state) {
  const BigLog& log = big();
  std::size_t lines = 0;
  for (auto _ : state) {
    auto split = kelm::actions::SplitLog(log.text, log.steps);
    auto out = kelm::actions::RenderLog(split, true);
    lines = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  // Linux gives ru_maxrss in KiB, hence the division by 1024. It is the peak since the process
  // began, so it includes the log text itself.
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  state.counters["lines"] = double(lines);
  state.counters["peak_MiB"] = double(ru.ru_maxrss) / 1024.0;
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(log.text.size()));
}
BENCHMARK(BM_SplitAndRenderJobLog)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
