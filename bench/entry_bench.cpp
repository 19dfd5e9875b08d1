// Whole-process cost of the entries coding agents run on every event, beside
// the cost of starting any program at all.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

void runOnce(const std::vector<std::string>& argv, const char* input = "/dev/null") {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, input, 0, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", 1, 0);
  pid_t pid;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) == 0) waitpid(pid, nullptr, 0);
  posix_spawn_file_actions_destroy(&fa);
}

void BM_True(benchmark::State& s) {
  for (auto _ : s) runOnce({"/bin/true"});
}
void BM_HookHelp(benchmark::State& s) {
  for (auto _ : s) runOnce({KELM_BIN, "hook", "--help"});
}
// The hook entry with a recorded payload on its standard input, as a coding
// agent runs it.
void BM_HookClaude(benchmark::State& s) {
  for (auto _ : s) runOnce({KELM_BIN, "hook", "claude"}, KELM_HOOK_PAYLOAD);
}
void BM_Version(benchmark::State& s) {
  // The first run unpacks the runtime; the timed runs find it ready.
  runOnce({KELM_BIN, "version"});
  for (auto _ : s) runOnce({KELM_BIN, "version"});
}

}  // namespace

BENCHMARK(BM_True)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HookHelp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HookClaude)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Version)->Unit(benchmark::kMillisecond);
