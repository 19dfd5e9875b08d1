// The CI strip's costs: the hidden board's line built for 50 workflows of
// 20 jobs each (p50 and p99 of one build, beside a 16.7 ms frame), and one
// readable colour.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "desktop/app/views/ci/dark_palette.hpp"
#include "desktop/app/views/ci/status_icon.hpp"
#include "desktop/app/views/ci/strip.hpp"

namespace {

using namespace varlith;
using namespace varlith::ci_board;

CiState big_state() {
  CiState s;
  ci::Board b;
  b.state = "ok", b.provider = "github", b.repo = "acme/widgets", b.branch = "main", b.pushed = false;
  for (int w = 0; w < 50; w++) {
    ci::Workflow wf;
    wf.name = fmt::format("Workflow {}", w);
    ci::Run r;
    r.id = std::uint64_t(1000 + w), r.number = std::uint64_t(w), r.status = "in_progress";
    std::vector<ci::Job> jobs;
    for (int j = 0; j < 20; j++) {
      ci::Job job;
      job.id = std::uint64_t(w * 100 + j), job.name = fmt::format("job {}", j);
      job.status = j % 3 ? "completed" : "in_progress", job.conclusion = j % 5 ? "success" : "failure";
      job.step = ci::Step{1, "build", 4};
      jobs.push_back(job);
    }
    r.jobs = jobs;
    wf.run = r;
    b.workflows.push_back(wf);
  }
  s.board = b;
  return s;
}

void BM_RenderCiStrip(benchmark::State& state) {
  CiState s = big_state();
  core::state::Settings st;
  st.ciBoard = true;
  Palette p = dark_palette();
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto e = render_ci_strip(s, st, 4000, 0, p, Instant{}, {});
    benchmark::DoNotOptimize(e);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}
BENCHMARK(BM_RenderCiStrip);

void BM_ContrastColor(benchmark::State& state) {
  Palette p = dark_palette();
  for (auto _ : state) benchmark::DoNotOptimize(contrast_color(p, p.success, 4.5f));
}
BENCHMARK(BM_ContrastColor);

}  // namespace

BENCHMARK_MAIN();
