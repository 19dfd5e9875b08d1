// kelm project save --with-conversations of a run whose coordinator has a
// 200 MB conversation record, and kelm project open of the file on a machine
// without the run: the time of each and the peak resident memory of the kelm
// process, which must not grow with the record (it is streamed).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Ran {
  int status = -1;
  double seconds = 0;
  long maxRssKiB = 0;
};

Ran runKelm(const std::vector<std::string>& args, const std::string& dir) {
  std::vector<char*> argv;
  std::string bin = KELM_BIN;
  argv.push_back(bin.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  Ran r;
  if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ) != 0) return r;
  struct rusage ru{};
  ::wait4(pid, &r.status, 0, &ru);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.maxRssKiB = ru.ru_maxrss;
  posix_spawn_file_actions_destroy(&fa);
  return r;
}

void BM_ProjectSaveAndOpen200MB(benchmark::State& state) {
  std::string root = (fs::temp_directory_path() / "kelm-project-bench-XXXXXX").string();
  if (!::mkdtemp(root.data())) {
    state.SkipWithError("no temporary folder");
    return;
  }
  root = fs::canonical(root).string();
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("VARLITH_HOME", (root + "/.varlith").c_str(), 1);
  ::setenv("TMUX_TMPDIR", root.c_str(), 1);
  // A shell with a line editor: the resume line is typed once it waits.
  ::setenv("SHELL", "/bin/bash", 1);
  ::unsetenv("TMUX");
  ::unsetenv("CLAUDE_CONFIG_DIR");
  std::string id = "r-0be0c4a1", work = root + "/work";
  fs::create_directories(work);
  std::string runDir = root + "/.varlith/orch/" + id;
  std::string runJSON = R"({"id":")" + id + R"(","objective":"bench","coordinator":"%1","coordinatorKey":"k-000000000001",)"
                        R"("coordinatorConv":"benchconv1","coordinatorLive":true,"coordinatorPlace":"bench:lead"})";
  std::string record = root + "/.claude/projects/-work/benchconv1.jsonl";
  const int64_t size = 200LL << 20;
  for (auto _ : state) {
    state.PauseTiming();
    fs::create_directories(runDir);
    std::ofstream(runDir + "/run.json") << runJSON;
    fs::create_directories(fs::path(record).parent_path());
    {
      std::ofstream out(record, std::ios::binary);
      out << "{\"cwd\":\"" << work << "\"}\n";
      // Text that compresses about as a transcript does, not to nothing.
      std::string line = "{\"type\":\"assistant\",\"text\":\"" + std::string(1000, 'a') + "\"}\n";
      uint32_t seed = 1;
      for (int64_t n = 0; n < size; n += int64_t(line.size())) {
        for (std::size_t i = 30; i < 1030; ++i) {
          seed = seed * 1103515245u + 12345u;
          line[i] = "etaoin shrdlu,.-"[(seed >> 16) % 16];
        }
        out << line;
      }
    }
    std::string file = root + "/bench.varlith";
    fs::remove(file);
    state.ResumeTiming();
    Ran saved = runKelm({"project", "save", id, "--with-conversations", "-o", file, "--json"}, root);
    state.PauseTiming();
    // Another machine: neither the run nor the record is here.
    fs::remove_all(root + "/.varlith/orch");
    fs::remove(record);
    state.ResumeTiming();
    Ran opened = runKelm({"project", "open", file, "--json"}, root);
    state.PauseTiming();
    if (saved.status != 0 || opened.status != 0) state.SkipWithError("kelm project failed");
    state.counters["save_s"] = saved.seconds;
    state.counters["save_maxrss_MiB"] = double(saved.maxRssKiB) / 1024;
    state.counters["open_s"] = opened.seconds;
    state.counters["open_maxrss_MiB"] = double(opened.maxRssKiB) / 1024;
    state.counters["file_MiB"] = double(fs::file_size(file)) / (1 << 20);
    pid_t pid = 0;
    const char* tmuxArgv[] = {"tmux", "kill-server", nullptr};
    if (posix_spawnp(&pid, "tmux", nullptr, nullptr, const_cast<char**>(tmuxArgv), environ) == 0) ::waitpid(pid, nullptr, 0);
    state.ResumeTiming();
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_ProjectSaveAndOpen200MB)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
