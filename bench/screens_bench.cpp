// The prompt parser on a 200-line screen, as every capture of every agent
// pane runs it: a screen of agent output without a question, and the same
// screen ending in a permission dialog.
#include <benchmark/benchmark.h>

#include <string>

#include "kelm/watch/prompt_parser.hpp"

namespace {

std::string output(int lines) {
  std::string s;
  for (int i = 0; i < lines; ++i)
    s += "  src/watch/analyze.cpp:" + std::to_string(i) + ": the screen is read here, │ line " + std::to_string(i) +
         " of the agent's output\n";
  return s;
}

const std::string kDialog =
    "────────────────────────────────────────────────────────────────────────────────\n"
    " Bash command\n\n   make test\n   Run the whole suite\n\n"
    "────────────────────────────────────────────────────────────────────────────────\n"
    " Do you want to proceed?\n ❯ 1. Yes\n   2. Yes, and don't ask again for make commands in /work\n"
    "   3. No, and tell Claude what to do differently (esc)\n\n Esc to cancel · Tab to amend\n";

void BM_ParseScreenNoPrompt(benchmark::State& state) {
  std::string screen = output(200);
  for (auto _ : state) benchmark::DoNotOptimize(kelm::watch::ParseScreen(screen, "claude"));
}
BENCHMARK(BM_ParseScreenNoPrompt);

void BM_ParseScreenPermission(benchmark::State& state) {
  std::string screen = output(187) + kDialog;
  if (!kelm::watch::ParseScreen(screen, "claude")) state.SkipWithError("no prompt found");
  for (auto _ : state) benchmark::DoNotOptimize(kelm::watch::ParseScreen(screen, "claude"));
}
BENCHMARK(BM_ParseScreenPermission);

}  // namespace
