/*
 * Times kelm::quote on one short string holding quotes, a tab and a non-ASCII letter.
 */
#include <benchmark/benchmark.h>

#include "kelm/base/format.hpp"

static void BM_Quote(benchmark::State& state) {
  std::string s = "session \"main\" with a tab\tand über";
  for (auto _ : state) benchmark::DoNotOptimize(kelm::quote(s));
}
BENCHMARK(BM_Quote);
