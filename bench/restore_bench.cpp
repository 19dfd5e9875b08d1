// A restore of 50 windows of 2 panes into a private tmux server, with the
// number of tmux calls it makes; and the keeper's 10-second work at 200
// panes: Capture followed by Save.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "kelm/restore/apply.hpp"
#include "kelm/restore/snapshot.hpp"
#include "kelm/restore/store.hpp"

namespace {

using namespace kelm;
using namespace kelm::restore;

// Counts the calls that reach tmux.
struct Counting : restore::Tmux {
  Exec inner;
  // Mutable because Run is const in the interface yet has to count.
  mutable std::atomic<long> calls{0};
  explicit Counting(Exec e) : inner(std::move(e)) {}
  kelm::Result<std::string> Run(const Ctx& ctx, const std::vector<std::string>& args) const override {
    // Counted before the call is passed on, so failed calls count too.
    ++calls;
    return inner.Run(ctx, args);
  }
};

std::string tempFolder() {
  // mkdtemp replaces the X's in place, so it needs a writable string. canonical then resolves
  // symbolic links in the path.
  std::string t = (std::filesystem::temp_directory_path() / "kelm-restore-bench-XXXXXX").string();
  if (!::mkdtemp(t.data())) return {};
  return std::filesystem::canonical(t).string();
}

// A tmux server of its own, with its socket in a temporary folder. The member order matters: tmux
// is initialised from socket, and the constructor exports dir. The environment changes affect the
// whole process.
struct Private {
  std::string dir = tempFolder();
  std::string socket = "kelm-bench-" + std::to_string(::getpid());
  Exec tmux{"tmux", {"-L", socket}};
  Private() {
    ::setenv("TMUX_TMPDIR", dir.c_str(), 1);
    ::setenv("SHELL", "/bin/sh", 1);
    ::unsetenv("TMUX");
  }
  // kill-server returns before the server has gone: a client that comes
  // meanwhile finds it "exited unexpectedly".
  void stopServer() {
    (void)tmux.Run(Ctx(), {"kill-server"});
    std::string sock = dir + "/tmux-" + std::to_string(::getuid()) + "/" + socket;
    // Takes the socket file's disappearance as the sign that the server has gone. It polls for at
    // most 100 times 50 ms, 5 seconds, then goes on regardless.
    for (int i = 0; i < 100 && std::filesystem::exists(sock); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~Private() {
    (void)tmux.Run(Ctx(), {"kill-server"});
    // With an error code remove_all reports failure without throwing, which matters in a
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void BM_Apply50Windows(benchmark::State& state) {
  Private p;
  Snapshot snap;
  snap.server = {1, 1};
  for (int s = 0; s < 5; ++s) {
    Session se;
    se.name = "s" + std::to_string(s);
    for (int w = 0; w < 10; ++w) {
      Window win;
      win.index = w;
      win.name = "w" + std::to_string(w);
      win.active = w == 0;
      for (int i = 0; i < 2; ++i) {
        Pane pane;
        pane.index = i;
        pane.cwd = p.dir;
        pane.command = i ? "sleep" : "sh";
        pane.args = i ? "sleep 1000" : "";
        pane.active = i == 0;
        win.panes.push_back(pane);
      }
      se.windows.push_back(win);
    }
    snap.sessions.push_back(se);
  }
  ApplyOptions o;
  o.Home = p.dir;
  long calls = 0;
  for (auto _ : state) {
    // A new counter each round, so tmux_calls is the count of one restore and not a sum.
    Counting counted(p.tmux);
    auto [res, err] = Apply(Ctx(), counted, snap, o);
    // 5 sessions of 10 windows of 2 panes; change these numbers together with the loops above.
    if (err || res.Windows != 50 || res.Panes != 100) {
      state.SkipWithError(err ? err->message().c_str() : "the restore made less than it should");
      break;
    }
    calls = counted.calls;
    // The next round needs an empty server, or the sessions just restored would still be there.
    // Stopping it is kept out of the time.
    state.PauseTiming();
    p.stopServer();
    state.ResumeTiming();
  }
  state.counters["tmux_calls"] = double(calls);
}
// Wall time, because much of the work happens in tmux's processes, which this process's CPU time
// leaves out.
BENCHMARK(BM_Apply50Windows)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_CaptureAndSave200Panes(benchmark::State& state) {
  Private p;
  Ctx ctx;
  for (int s = 0; s < 10; ++s) {
    std::string name = "s" + std::to_string(s);
    (void)p.tmux.Run(ctx, {"new-session", "-d", "-s", name, "-x", "200", "-y", "50"});
    for (int w = 0; w < 10; ++w) {
      // new-session already made the first window, so w = 0 adds none. The = asks tmux for an
      // exact session name, not a prefix.
      if (w) (void)p.tmux.Run(ctx, {"new-window", "-d", "-t", "=" + name + ":"});
      // A quarter of the panes run a program, so ps has work once a minute.
      (void)p.tmux.Run(ctx, {"split-window", "-d", "-t", "=" + name + ":" + std::to_string(w),
                             w % 2 ? "sleep 100000" : "sh"});
    }
  }
  Store store{p.dir + "/snapshots", 0};
  int panes = 0;
  for (auto _ : state) {
    auto snap = Capture(ctx, p.tmux);
    if (!snap) {
      state.SkipWithError("no snapshot");
      break;
    }
    // Shown with the result because the setup ignores tmux's errors: 10 sessions of 10 windows of
    // 2 panes should give 200.
    panes = snap->Counts().panes;
    if (!store.Save(*snap, std::chrono::system_clock::now())) state.SkipWithError("save failed");
  }
  state.counters["panes"] = panes;
}
BENCHMARK(BM_CaptureAndSave200Panes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
