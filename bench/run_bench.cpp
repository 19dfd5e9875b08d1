// What running a short program costs through run(): the fork, exec and wait
// of every tmux question the agent asks. A program that closes its output
// before it ends (as tmux's client does) must cost no more than one that
// does not: the wait is on the child itself, not on a time-out.
#include <benchmark/benchmark.h>

#include "kelm/base/subprocess.hpp"

namespace {

void runOnce(benchmark::State& s, std::vector<std::string> argv) {
  kelm::RunOptions o;
  o.argv = std::move(argv);
  for (auto _ : s) {
    auto r = kelm::run(o);
    if (!r || !r->ok()) s.SkipWithError("the program failed");
  }
}

void BM_RunTrue(benchmark::State& s) { runOnce(s, {"/bin/true"}); }
void BM_RunClosesOutputFirst(benchmark::State& s) {
  runOnce(s, {"/bin/sh", "-c", "exec >&- 2>&-; exec sleep 0.001"});
}
void BM_RunTmuxVersion(benchmark::State& s) { runOnce(s, {"tmux", "-V"}); }

}  // namespace

BENCHMARK(BM_RunTrue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunClosesOutputFirst)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunTmuxVersion)->Unit(benchmark::kMillisecond);
