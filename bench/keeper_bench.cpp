// One tick of the multiplexer keeper (capture, settle, save, rebind) against
// a private tmux server of 20, 100 and 200 panes that each show a screen and
// some history, with scrollbackLines 2000: its time, and the bytes the
// snapshot folder takes per minute (six ticks rewrite the snapshot, one of
// them writes the scrollback and saves again). tmux is asked as the agent asks
// it, over its control client (control 1), and with a process per command
// (control 0), as a runner without that client does.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "kelm/base/files.hpp"
#include "kelm/base/format.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/mux/runner.hpp"
#include "kelm/mux/tmux.hpp"
#include "kelm/orch/rebind.hpp"
#include "kelm/restore/keeper.hpp"

namespace {

using namespace kelm;
namespace fs = std::filesystem;

struct Server {
  std::string dir, socket;
  explicit Server(int panes) {
    dir = fs::temp_directory_path() / ("kelm-keeper-bench-" + std::to_string(::getpid()) + "-" + std::to_string(panes));
    fs::create_directories(dir + "/sock");
    ::setenv("TMUX_TMPDIR", (dir + "/sock").c_str(), 1);
    socket = "kelmbench-" + std::to_string(::getpid()) + "-" + std::to_string(panes);
    // Four panes a window, five windows a session.
    for (int p = 0; p < panes; ++p) {
      std::string session = "s" + std::to_string(p / 20), target = "=" + session + ":";
      std::string show = "seq 1 3000; exec sleep 3600";
      if (p % 20 == 0) tmux({"new-session", "-d", "-x", "200", "-y", "50", "-s", session, show});
      else if (p % 4 == 0) tmux({"new-window", "-t", target, show});
      else tmux({"split-window", "-t", target, show});
      if (p % 4 != 0) tmux({"select-layout", "-t", target, "tiled"});
    }
  }
  ~Server() {
    tmux({"kill-server"});
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void tmux(std::vector<std::string> args) const {
    RunOptions o;
    o.argv = {"tmux", "-L", socket};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    (void)run(o);
  }
};

std::uintmax_t folderBytes(const std::string& dir) {
  std::uintmax_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec))
    if (e.is_regular_file(ec)) n += e.file_size(ec);
  return n;
}

void BM_KeeperTick(benchmark::State& state) {
  Server server(int(state.range(0)));
  std::shared_ptr<mux::Tmux> backend = mux::NewTmux({server.socket});
  std::shared_ptr<const mux::Runner> runner;
  if (state.range(1)) {
    backend->UseControl("s0");
    runner = mux::RunnerFor(backend);
  } else {
    runner = std::make_shared<mux::Exec>("tmux", std::vector<std::string>{"-L", server.socket});
  }
  auto clock = std::chrono::system_clock::now();
  restore::KeeperOptions o;
  o.tmux = runner;
  o.dir = server.dir + "/snapshots";
  o.config = [] {
    restore::Config c;
    c.scrollbackLines = 2000;
    return c;
  };
  o.now = [&] { return clock; };
  auto keeper = std::make_shared<restore::MuxKeeper>(o);
  keeper->Started(std::nullopt, true);
  orch::MissingRuns missing;
  keeper->SetRebind([&](const mux::Ctx& c, const std::string& id, const std::function<bool(const std::string&)>& known) {
    orch::RebindWith(c, runner.get(), {}, id, known, [&] { return clock; }, &missing);
  });
  // The first tick writes the snapshot and its scrollback.
  keeper->Tick(mux::Ctx());
  std::uintmax_t withScrollback = folderBytes(o.dir);
  auto latest = restore::Store{o.dir, 0}.Latest();
  std::uintmax_t snapshot = latest ? fs::file_size(o.dir + "/" + latest->id + ".json") : 0;
  for (auto _ : state) {
    clock += std::chrono::seconds(10);
    keeper->Tick(mux::Ctx());
  }
  state.counters["panes"] = double(state.range(0));
  state.counters["control"] = double(state.range(1));
  state.counters["snapshotBytes"] = double(snapshot);
  state.counters["scrollbackBytes"] = double(withScrollback - snapshot);
  state.counters["bytesPerMinute"] = double(7 * snapshot + (withScrollback - snapshot));
}
BENCHMARK(BM_KeeperTick)
    ->ArgsProduct({{20, 100, 200}, {1, 0}})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(12);

}  // namespace

BENCHMARK_MAIN();
