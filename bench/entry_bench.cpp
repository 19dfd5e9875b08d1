// Whole-process cost of the entries coding agents run on every event, beside
// the cost of starting any program at all.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// Claude Code runs the status line after every message: its whole-process
// time, alone and chained to the user's own, beside /bin/true and the hook
// entry, as the median and the 99th percentile of 400 runs each.
struct Spread {
  std::string dir;
  std::string input;
  Spread() {
    dir = std::filesystem::temp_directory_path() / ("kelm-statusline-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir + "/home/.claude");
    ::setenv("HOME", (dir + "/home").c_str(), 1);
    ::setenv("VARLITH_HOME", (dir + "/kelm").c_str(), 1);
    ::unsetenv("CLAUDE_CONFIG_DIR");
    input = dir + "/input.json";
    std::ofstream(input) << R"({"session_id":"s","model":{"id":"claude"},"rate_limits":{"five_hour":{"utilization":12.34,)"
                            R"("resets_at":"1700000000"},"seven_day":{"utilization":40,"resets_at":1700500000}}})";
  }
  ~Spread() { std::filesystem::remove_all(dir); }
  void chain(const std::string& command) {
    std::filesystem::create_directories(dir + "/kelm");
    std::ofstream(dir + "/kelm/statusline.json")
        << "{\"" << dir << "/home/.claude\": {\"command\": \"" << command << "\", \"installedAt\": 1, \"previous\": null}}\n";
  }
};

void spread(benchmark::State& s, const std::vector<std::string>& argv, const char* input) {
  for (auto _ : s) {
    std::vector<double> ms;
    for (int i = 0; i < 400; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      runOnce(argv, input);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    s.counters["p50_ms"] = ms[ms.size() / 2];
    s.counters["p99_ms"] = ms[ms.size() * 99 / 100];
  }
}

void BM_SpreadTrue(benchmark::State& s) { spread(s, {"/bin/true"}, "/dev/null"); }
void BM_SpreadHook(benchmark::State& s) { spread(s, {KELM_BIN, "hook", "claude"}, KELM_HOOK_PAYLOAD); }
void BM_SpreadStatusline(benchmark::State& s) {
  Spread sp;
  spread(s, {KELM_BIN, "statusline"}, sp.input.c_str());
}
void BM_SpreadStatuslineCat(benchmark::State& s) {
  Spread sp;
  sp.chain("cat >/dev/null");
  spread(s, {KELM_BIN, "statusline"}, sp.input.c_str());
}

}  // namespace

BENCHMARK(BM_SpreadTrue)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpreadHook)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpreadStatusline)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpreadStatuslineCat)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_True)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HookHelp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HookClaude)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Version)->Unit(benchmark::kMillisecond);
