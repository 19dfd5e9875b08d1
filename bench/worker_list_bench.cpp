// kelm worker list --all --json as a whole process, the way a coordinating
// agent runs it: a signed-in agent on loopback with 30 worker panes and 200
// runs, then the same with one worker on a machine of the account that is
// not online (the open is refused by our own control plane).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "kelm/base/files.hpp"
#include "kelm/base/format.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/testkit/signed_in_agent.hpp"

namespace {

using namespace kelm;
using namespace std::chrono_literals;

const std::string kToken = "fedcba9876543210fedcba9876543210";

struct World {
  testkit::SignedInAgent a{KELM_BIN, kToken};
  std::string coord, socket, lastRun;
  std::map<std::string, std::optional<std::string>> env;

  World() {
    {
      std::lock_guard lk(a.fake.mu);
      a.fake.machines = Json::array({{{"slug", "this-box"}, {"name", "agent-box"}, {"status", {{"state", "online"}}}},
                                     {{"slug", "gone-box"}, {"name", "gone"}, {"status", {{"state", "offline"}}}}});
      // An open of gone-box is answered with 404 and an empty body, which is the refusal the
      // second benchmark measures.
      a.fake.opens["gone-box"] = {404, ""};
    }
    a.start();
    (void)write_json(a.agent.home + "/agent.json",
                     Json{{"pid", a.agent.proc.pid()}, {"port", a.agent.port}, {"token", kToken}, {"session", "s1"},
                          {"startedAt", 1}},
                     0600);
    // -P -F makes new-window print the new pane's id, such as %5, which later steps use as the
    // coordinator; the sleep keeps the pane alive for an hour.
    coord = a.agent.runTmux({"new-window", "-d", "-P", "-F", "#{pane_id}", "-t", "=s1:", "sleep 3600"});
    // This is the form tmux gives the TMUX variable: socket path, server pid, session number.
    socket = a.agent.runTmux({"display-message", "-p", "#{socket_path},#{pid},0"});
    // 200 runs of 5 workers each; the newest is the coordinator's.
    for (int i = 0; i < 200; ++i) {
      // The hex part has a fixed width, so ids sort in order of creation: i = 0 gives r-10000000
      // and i = 199 gives r-100000c7, the one left in lastRun.
      std::string id = fmt::format("r-{:08x}", 0x10000000 + i);
      // Worker ids do not repeat between runs: they go from %1000 (i = 0, w = 0) to 1000 + 199 * 5
      // + 4 = %1999.
      Json workers = Json::array();
      for (int w = 0; w < 5; ++w)
        workers.push_back(Json{{"id", "%" + std::to_string(1000 + i * 5 + w)}, {"name", fmt::format("w-{}-{}", i, w)},
                               {"agent", "claude"}, {"task", "/tmp/t.md"}, {"window", w}, {"started", 1000 + i},
                               {"done", true}, {"ended", 2000 + i}});
      Json run{{"id", id},           {"objective", "run " + std::to_string(i)}, {"coordinator", coord},
               {"session", "s1"},    {"created", 1000 + i},                     {"workers", workers}};
      std::filesystem::create_directories(a.agent.home + "/orch/" + id);
      (void)write_json(a.agent.home + "/orch/" + id + "/run.json", run, 0600);
      lastRun = id;
    }
    a.agent.runTmux({"set-option", "-p", "-t", coord, "@kelm-run", lastRun});
    a.agent.runTmux({"set-option", "-p", "-t", coord, "@kelm-role", "coordinator"});
    // These 30 live panes are tied to the newest run by their pane options alone; its run.json
    // lists only the five finished workers.
    for (int w = 0; w < 30; ++w) {
      std::string p = a.agent.runTmux({"new-window", "-d", "-P", "-F", "#{pane_id}", "-t", "=s1:", "sleep 3600"});
      for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
               {"@kelm-run", lastRun}, {"@kelm-role", "worker"}, {"@kelm-parent", coord},
               {"@kelm-name", "worker-" + std::to_string(w)}, {"@kelm-task", "Task " + std::to_string(w)}})
        a.agent.runTmux({"set-option", "-p", "-t", p, k, v});
    }
    env = a.agent.env();
    // With these two variables the command runs as if typed in the coordinator's pane.
    env["TMUX"] = socket;
    env["TMUX_PANE"] = coord;
  }

  // Each call appends another entry, so the caller guards it to run once. The entry has no done
  // field, unlike the stored workers.
  void addUnreachable() {
    std::string file = a.agent.home + "/orch/" + lastRun + "/run.json";
    Json run = read_json(file).value_or(Json());
    run["workers"].push_back(Json{{"id", "gone-box/%3"}, {"name", "far"}, {"agent", "claude"}, {"task", "x"},
                                  {"window", 1}, {"started", 1}, {"machine", "gone-box"}, {"parent", coord}});
    (void)write_json(file, run, 0600);
  }

  // The programs and connections of one list, counted with strace.
  void countCalls(const char* label) {
    std::string log = a.agent.dir + "/strace.log";
    RunOptions o;
    o.argv = {"strace", "-f", "-qq", "-e", "trace=execve,connect", "-o", log, KELM_BIN, "worker", "list", "--all", "--json"};
    o.env = env;
    o.timeout = 120s;
    (void)run(o);
    std::string text = read_file(log).value_or("");
    std::map<std::string, int> tmux;
    int connects = 0;
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t nl = text.find('\n', at);
      std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      at = nl == std::string::npos ? text.size() : nl + 1;
      // Only an execve that returned 0 counts; a search through PATH can log a failed try for a
      // directory without the program.
      if (line.find("execve(") != std::string::npos && line.find("tmux") != std::string::npos &&
          line.find("= 0") != std::string::npos) {
        // Takes the second argument, which starts after the first quote, comma, space and quote of
        // the list: ["tmux", "list-panes", "-a"] counts as list-panes. A call with no second
        // argument counts as "?".
        auto q = line.find("\", \"", line.find("["));
        std::string sub = q == std::string::npos ? "?" : line.substr(q + 4, line.find('"', q + 4) - q - 4);
        ++tmux[sub];
      }
      if (line.find("connect(") != std::string::npos && line.find("htons(" + std::to_string(a.agent.port) + ")") != std::string::npos)
        ++connects;
    }
    std::string subs;
    for (const auto& [k, v] : tmux) subs += " " + k + " x" + std::to_string(v);
    std::fprintf(stderr, "%s: tmux:%s; connections to the agent: %d\n", label, subs.c_str(), connects);
  }

  void list(benchmark::State& s) {
    RunOptions o;
    o.argv = {KELM_BIN, "worker", "list", "--all", "--json"};
    o.env = env;
    o.timeout = 120s;
    auto r = run(o);
    if (!r || !r->ok()) s.SkipWithError("kelm worker list failed");
  }
};

World& world() {
  static auto* w = new World();
  return *w;
}

void BM_WorkerListAll(benchmark::State& s) {
  World& w = world();
  // The function runs again for each of the three repetitions; the static keeps the count to the
  // first.
  static bool counted = false;
  if (!counted && std::getenv("KELM_BENCH_STRACE")) w.countCalls("30 panes, 200 runs");
  counted = true;
  for (auto _ : s) w.list(s);
}

// Each list asks the control plane for the machine at most once; a refused
// open is remembered for 15 s, so later lists do not ask again.
void BM_WorkerListWithUnreachable(benchmark::State& s) {
  World& w = world();
  static bool added = false;
  if (!added) {
    w.addUnreachable();
    added = true;
    if (std::getenv("KELM_BENCH_STRACE")) w.countCalls("with an unreachable machine");
  }
  for (auto _ : s) w.list(s);
}

}  // namespace

// Benchmarks run in the order they are registered. This one has to come first, since the other
// leaves its far worker in run.json for good.
BENCHMARK(BM_WorkerListAll)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(3)->ReportAggregatesOnly();
BENCHMARK(BM_WorkerListWithUnreachable)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->Repetitions(3)
    ->ReportAggregatesOnly();
