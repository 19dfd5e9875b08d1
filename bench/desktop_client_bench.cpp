// The desktop's agent client against the real kelm of this build: 50
// get_version calls at once while one call waits on a socket that never
// answers, the spread of get_sessions, resolve_kelm, and the local start.
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "desktop/core/agent.hpp"
#include "desktop/core/api.hpp"
#include "desktop/core/files.hpp"
#include "desktop/core/kelm.hpp"
#include "desktop/core/start.hpp"

using namespace varlith::core;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

static double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

int main() {
  // A writable array, because mkdtemp puts the chosen name in place of the X characters.
  char t[] = "/tmp/desk-client-bench-XXXXXX";
  if (!::mkdtemp(t)) return 1;
  fs::path dir = t;
  fs::create_directories(dir / "tmux");
  fs::create_directories(dir / ".local/bin");
  // The only kelm in the temporary home is the one of this build. The environment is pointed there
  // before the first call into the core, so that the shells and programs it starts inherit it;
  // TMUX and TMUX_PANE are cleared so that none takes itself to be inside the caller's session.
  fs::create_symlink(KELM_BIN, dir / ".local/bin/kelm");
  ::setenv("HOME", dir.c_str(), 1);
  ::setenv("VARLITH_HOME", (dir / "home").c_str(), 1);
  ::setenv("TMUX_TMPDIR", (dir / "tmux").c_str(), 1);
  ::setenv("SHELL", "/bin/sh", 1);
  ::unsetenv("TMUX");
  ::unsetenv("TMUX_PANE");
  ::chdir(dir.c_str());

  // The counter runs for the whole process, so the difference gives the children started by the
  // two calls below.
  auto c0 = children_started();
  auto t0 = Clock::now();
  auto path = run_blocking(login_shell_path()).value_or(std::nullopt);
  auto choice = run_blocking(resolve_kelm(path)).value_or(std::nullopt);
  std::printf("resolve_kelm: %.1f ms, %llu children (login shell included)\n", ms_since(t0),
              static_cast<unsigned long long>(children_started() - c0));
  if (!choice) return 1;

  t0 = Clock::now();
  auto started = run_blocking(start_local_agent({}));
  // An empty outer result means the job was dropped, an inner one without a value means the start
  // failed; the message tells them apart.
  if (!started || !*started) {
    std::printf("start_local_agent failed: %s\n", started ? started->error().chain().c_str() : "dropped");
    return 1;
  }
  std::printf("start_local_agent to the first answer: %.1f ms\n", ms_since(t0));
  const ApiTarget target = loopback_target((*started)->first);

  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so bind picks a free one and getsockname reads it back into the same
  // structure.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(lfd, 8);  // the kernel accepts; nobody ever answers
  socklen_t n = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &n);
  // Same target with only the port changed, so the stuck call differs from the good ones just in
  // who is listening.
  ApiTarget hung = target;
  hung.base.port = ntohs(a.sin_port);
  // Runs in the background through all the measurements and is waited for only at the end, before
  // its socket is closed.
  auto stuck = spawn_job(get_version(hung));

  for (int round = 0; round < 3; ++round) {
    t0 = Clock::now();
    std::vector<JobReceiver<Result<version::Version>>> jobs;
    // All 50 jobs are started before the first wait, so they overlap; waiting inside this loop
    // would run them one by one.
    for (int i = 0; i < 50; ++i) jobs.push_back(spawn_job(get_version(target)));
    int good = 0;
    for (auto& j : jobs)
      if (auto v = j.wait(); v && *v) ++good;
    std::printf("50 get_version at once beside a hung call: %.1f ms (%d answered)\n", ms_since(t0), good);
  }

  std::vector<double> times;
  // These calls run one after another, so each time is that of a single call. Of 300 sorted times,
  // index 150 is p50 and index 297 is p99.
  for (int i = 0; i < 300; ++i) {
    t0 = Clock::now();
    auto r = run_blocking(get_sessions(target));
    if (!r || !*r) return 1;
    times.push_back(ms_since(t0));
  }
  std::sort(times.begin(), times.end());
  std::printf("get_sessions: p50 %.2f ms, p99 %.2f ms over %zu calls\n", times[times.size() / 2],
              times[times.size() * 99 / 100], times.size());

  (void)stuck.wait();
  ::close(lfd);
  // The check keeps out 0 and negative numbers, which kill would take as process groups and not as
  // one process.
  if ((*started)->first.pid > 0) ::kill(static_cast<pid_t>((*started)->first.pid), SIGKILL);
  auto tm = dir / "home/runtime" / (*started)->first.runtime / "bin/tmux";
  // Each socket here belongs to a tmux server, which is ended through it. This has to come before
  // the folder is removed, as a server whose socket is gone can no longer be reached this way.
  for (auto& e : fs::recursive_directory_iterator(dir / "tmux"))
    if (e.is_socket()) {
      Command k;
      k.program = tm.string();
      k.args = {"-S", e.path().string(), "kill-server"};
      (void)run_blocking(run_command(k, std::chrono::seconds(5)));
    }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
