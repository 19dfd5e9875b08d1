// The mail loop: one tick over 200 recent runs of 10,000 events each with 50
// panes (the run stats, the event cache and the owed mail), the owed-mail
// scan of one log by itself, and a tick that notices a turn end and types its
// line into a pane of a real tmux server.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "kelm/base/format.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/mux/runner.hpp"
#include "kelm/orch/inbox.hpp"
#include "kelm/orch/mail.hpp"
#include "kelm/orch/runs.hpp"
#include "kelm/restore/tmux.hpp"

namespace fs = std::filesystem;
using namespace kelm;
using namespace kelm::orch;

namespace {

struct Home {
  std::string path;
  Home() {
    std::string t = (fs::temp_directory_path() / "kelm-mailbench-XXXXXX").string();
    path = ::mkdtemp(t.data());
    ::setenv("VARLITH_HOME", path.c_str(), 1);
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string runName(int i) {
  char b[16];
  std::snprintf(b, sizeof b, "r-%08x", i + 1);
  return b;
}

// A log of handled mail: each "done" is followed by its "delivered".
void writeLog(const std::string& run, int events) {
  fs::create_directories(RunDir(run));
  std::ofstream f(EventsFile(run));
  int64_t ts = Now() - 3600'000;
  for (int i = 0; i < events / 2; ++i) {
    std::string id = "e-" + std::to_string(i);
    f << R"({"v":1,"id":")" << id << R"(","ts":)" << ts + i << R"(,"run":")" << run
      << R"(","kind":"done","from":"%2","up":["%1"]})" << '\n';
    f << R"({"v":1,"id":"d)" << i << R"(","ts":)" << ts + i << R"(,"run":")" << run
      << R"(","kind":"delivered","ref":")" << id << R"(","to":"%1"})" << '\n';
  }
}

std::string listing(int panes) {
  std::string out = "%1\tr-00000001\t\tcoordinator\t\t\t\t0\t\n";
  for (int i = 2; i <= panes; ++i)
    out += "%" + std::to_string(i) + "\tr-00000001\t\tworker\t%1\tw" + std::to_string(i) + "\t\t0\t\n";
  return out;
}

void BM_MailTick200Runs(benchmark::State& st) {
  Home home;
  for (int i = 0; i < 200; ++i) writeLog(runName(i), 10'000);
  std::string panes = listing(50);
  AdoptOptions o;
  o.Tmux = mux::RunnerOf([&panes](const mux::Ctx&, const std::vector<std::string>&) -> Result<std::string> { return panes; });
  o.State = [](const std::string&) { return std::pair<std::string, int64_t>("working", 1); };
  o.Deliver = [](const mux::Ctx&, const std::string&, const std::string&) {
    return Result<Json>(Json{{"delivered", true}});
  };
  Adopter a(o);
  mux::Ctx ctx;
  a.MailTick(ctx);  // the first tick reads every log once
  for (auto _ : st) a.MailTick(ctx);
}
BENCHMARK(BM_MailTick200Runs)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_OwedOneLog(benchmark::State& st) {
  Home home;
  writeLog("r-00000001", 10'000);
  auto evs = ReadEvents("r-00000001");
  for (auto _ : st) benchmark::DoNotOptimize(owed(evs));
}
BENCHMARK(BM_OwedOneLog)->Unit(benchmark::kMillisecond);

// From a settled turn end to its line typed into the idle coordinator: one
// tick with a real tmux (listing, screen capture, typing).
void BM_TurnEndToTyped(benchmark::State& st) {
  Home home;
  std::string sock = "kelm-mailbench-" + std::to_string(::getpid());
  auto tmux = [&](std::vector<std::string> args) {
    RunOptions r;
    r.argv = {"tmux", "-L", sock};
    r.argv.insert(r.argv.end(), args.begin(), args.end());
    r.timeout = std::chrono::seconds(10);
    auto res = kelm::run(r);
    return res && res->ok() ? res->out : std::string();
  };
  tmux({"new-session", "-d", "-s", "b", "-x", "200", "-y", "50", "cat"});
  std::string coord(trim(tmux({"display-message", "-p", "-t", "b:0.0", "#{pane_id}"})));
  std::string worker(trim(tmux({"split-window", "-d", "-P", "-F", "#{pane_id}", "-t", "b:0", "cat"})));
  const std::string run = "r-00000001";
  tmux({"set-option", "-p", "-t", coord, "@kelm-run", run});
  tmux({"set-option", "-p", "-t", coord, "@kelm-role", "coordinator"});
  for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"@kelm-run", run}, {"@kelm-role", "worker"}, {"@kelm-parent", coord}, {"@kelm-name", "alice"}})
    tmux({"set-option", "-p", "-t", worker, k, v});
  auto exec = std::make_shared<restore::Exec>("tmux", std::vector<std::string>{"-L", sock});
  int64_t since = Now() - 3000;
  AdoptOptions o;
  o.Tmux = exec;
  o.State = [&](const std::string& p) {
    return p == worker ? std::pair<std::string, int64_t>("done", since) : std::pair<std::string, int64_t>("idle", 1);
  };
  o.LastTurn = [](const std::string&) { return TurnEnd{}; };
  o.Deliver = [exec](const mux::Ctx& c, const std::string& p, const std::string& text) {
    (void)exec->Run(c, {"send-keys", "-t", p, "-l", text});
    (void)exec->Run(c, {"send-keys", "-t", p, "Enter"});
    return Result<Json>(Json{{"delivered", true}});
  };
  Adopter a(o);
  mux::Ctx ctx;
  a.MailTick(ctx);
  for (auto _ : st) {
    since = Now() - 3000;  // a new settled turn end each time
    a.MailTick(ctx);
  }
  tmux({"kill-server"});
}
BENCHMARK(BM_TurnEndToTyped)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace
