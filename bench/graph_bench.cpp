// GET /api/graph over 50 agent panes with 12 subagents each (the graph and
// the session list, encoded as the answer is), and one save of 256 panes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "kelm/base/format.hpp"
#include "kelm/watch/watcher.hpp"

namespace {

using kelm::Json;
using kelm::watch::Watcher;

// Fills a new watcher by replaying hook events: one prompt per pane, then its subagent starts, all
// with the same timestamp. With 50 panes and 12 subagents that is 50 + 600 = 650 Hook calls, made
// before any timing begins.
std::shared_ptr<Watcher> withPanes(int panes, int subagents, const std::string& statePath = "") {
  kelm::watch::Options o;
  // The socket is set only along with a state path; the two graph benchmarks pass neither.
  o.Socket = statePath.empty() ? "" : "/tmp/tmux-bench/default";
  o.StatePath = statePath;
  o.ClaudeDir = "/nonexistent";
  auto w = kelm::watch::New(o);
  int64_t at = kelm::unix_millis();
  for (int p = 0; p < panes; ++p) {
    std::string id = "%" + std::to_string(p);
    Json sid{{"session_id", "conv" + std::to_string(p)}};
    w->Hook("claude", id, "", "UserPromptSubmit", at, sid, false, false);
    for (int s = 0; s < subagents; ++s) {
      // A copy per subagent keeps the pane's session_id while leaving sid without agent fields.
      Json d = sid;
      d["agent_id"] = "agent" + std::to_string(s);
      d["agent_type"] = "Explore";
      w->Hook("claude", id, "", "SubagentStart", at, d, false, false);
    }
  }
  return w;
}

void BM_GraphOfSession(benchmark::State& st) {
  auto w = withPanes(50, 12);
  for (auto _ : st) {
    auto body = Json(w->GraphOf("")).dump();
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_GraphOfSession)->Unit(benchmark::kMicrosecond);

void BM_GraphList(benchmark::State& st) {
  auto w = withPanes(50, 12);
  for (auto _ : st) {
    auto body = w->GraphList().dump();
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_GraphList)->Unit(benchmark::kMicrosecond);

void BM_Save256Panes(benchmark::State& st) {
  // /dev/shm is held in memory, so disk speed stays out of the timing; the process id keeps
  // parallel runs apart.
  std::string dir = "/dev/shm/kelm-graph-bench-" + std::to_string(::getpid());
  auto w = withPanes(256, 2, dir + "/watch/panes.json");
  for (auto _ : st) w->Flush();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_Save256Panes)->Unit(benchmark::kMicrosecond);

}  // namespace
