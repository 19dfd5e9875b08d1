// The crash loop (kelm/pack/tmux_crash_loop.hpp) against the machine's tmux
// and against the runtime pack's, RUNS times each (5), up to 500 rounds or
// 40 s a run: the rounds each server lived through, and whether it was still
// up. A plain program; it prints its figures.
//
//   kelm_tmux_crash_bench   (RUNS=5)
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "kelm/base/subprocess.hpp"
#include "kelm/pack/tmux_crash_loop.hpp"

int main() {
  const char* runsText = std::getenv("RUNS");
  const int runs = runsText && *runsText ? std::atoi(runsText) : 5;
  char tmpl[] = "/tmp/kelm-tmux-crash-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  const std::pair<const char*, std::string> programs[] = {
      {"machine", kelm::look_path("tmux").value_or("/usr/bin/tmux")},
      {"pack", KELM_PACK_TMUX},
  };
  int n = 0;
  for (const auto& [label, bin] : programs) {
    std::printf("%-8s %s\n", label, bin.c_str());
    for (int i = 0; i < runs; ++i) {
      auto r = kelm::pack::RunCrashLoop(bin, dir, "kelm-crash-bench-" + std::to_string(::getpid()) + "-" + std::to_string(++n),
                                        500, std::chrono::seconds(40));
      if (!r.failure.empty()) {
        std::printf("  run %d: %s\n", i + 1, r.failure.c_str());
        continue;
      }
      std::printf("  run %d: %4d rounds in %6.1f s, server %s\n", i + 1, r.rounds, r.took.count() / 1000.0,
                  r.up ? "up" : "dead");
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
