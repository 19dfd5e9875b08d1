#include "desktop/core/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

extern char** environ;

namespace kelm_core {

using namespace asio::experimental::awaitable_operators;
using Desc = asio::posix::stream_descriptor;

std::string ExitStatus::text() const {
  if (!signaled) return "exit status: " + std::to_string(code);
  const char* abbrev = ::sigabbrev_np(code);
  return "signal: " + std::to_string(code) + " (" + (abbrev ? std::string("SIG") + abbrev : "unknown") + ")";
}

namespace {

struct Pipe {
  int r = -1, w = -1;
  bool open() { return ::pipe2(&r, O_CLOEXEC) == 0; }
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::vector<std::string> environment(const Command& c) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    std::string name(kv.substr(0, eq));
    if (c.env.count(name)) continue;
    env.emplace_back(kv);
  }
  for (auto& [k, v] : c.env)
    if (v) env.push_back(k + "=" + *v);
  return env;
}

struct Started {
  pid_t pid = -1;
  int pidfd = -1, out = -1, err = -1;
};

// Reads a pipe to its end (or until cancelled) into `into`.
Task<void> drain(Desc& d, std::string& into) {
  char buf[16384];
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await d.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    into.append(buf, n);
    if (ec) co_return;
  }
}

Task<void> read_both(Desc* out, std::string& o, Desc* err, std::string& e) {
  if (out && err) co_await (drain(*out, o) && drain(*err, e));
  else if (out) co_await drain(*out, o);
  else if (err) co_await drain(*err, e);
}

Task<void> wait_exit(Desc& pidfd) {
  boost::system::error_code ec;
  co_await pidfd.async_wait(Desc::wait_read, asio::redirect_error(asio::use_awaitable, ec));
}

Task<void> exit_then_grace(Desc& pidfd, bool& exited, bool grace = true) {
  co_await wait_exit(pidfd);
  exited = true;
  if (grace) co_await sleep_ms(std::chrono::milliseconds(200));
}

ExitStatus reap(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(st)) return {true, WTERMSIG(st)};
  return {false, WEXITSTATUS(st)};
}

// A child left running: reaped in the background once it ends.
Task<void> reap_later(std::shared_ptr<Desc> pidfd, pid_t pid) {
  co_await wait_exit(*pidfd);
  (void)reap(pid);
}

Task<RunOutcome> run_on_strand(Command cmd, std::chrono::milliseconds limit) {
  RunOutcome res;
  Pipe out, err;
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if ((cmd.capture_out && !out.open()) || (cmd.capture_err && !err.open()) || devnull < 0) {
    res.start_errno = errno;
    res.start_error = Error{::strerror(errno), {}, {}};
    close_fd(out.r), close_fd(out.w), close_fd(err.r), close_fd(err.w), close_fd(devnull);
    co_return res;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, devnull, 0);
  posix_spawn_file_actions_adddup2(&fa, cmd.capture_out ? out.w : devnull, 1);
  posix_spawn_file_actions_adddup2(&fa, cmd.capture_err ? err.w : devnull, 2);
  if (cmd.dir) posix_spawn_file_actions_addchdir_np(&fa, cmd.dir->c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t deflt;
  sigemptyset(&deflt);
  sigaddset(&deflt, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &deflt);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_s{cmd.program};
  argv_s.insert(argv_s.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_s = environment(cmd);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, cmd.program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close_fd(out.w), close_fd(err.w), close_fd(devnull);
  if (rc != 0) {
    res.start_errno = rc;
    res.start_error = Error{::strerror(rc), {}, {}};
    close_fd(out.r), close_fd(err.r);
    co_return res;
  }
  int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pfd < 0) {
    // Without a pidfd there is no way to wait here without blocking.
    ::kill(pid, SIGKILL);
    (void)reap(pid);
    res.start_errno = errno;
    res.start_error = Error{::strerror(errno), {}, {}};
    close_fd(out.r), close_fd(err.r);
    co_return res;
  }
  ::fcntl(pfd, F_SETFD, FD_CLOEXEC);

  auto ex = co_await asio::this_coro::executor;
  auto pidfd = std::make_shared<Desc>(ex, pfd);
  std::optional<Desc> od, ed;
  if (out.r >= 0) od.emplace(ex, out.r);
  if (err.r >= 0) ed.emplace(ex, err.r);
  std::string o, e;
  Desc* op = od ? &*od : nullptr;
  Desc* ep = ed ? &*ed : nullptr;

  // Read both pipes while waiting for the exit, within the limit. Once the
  // child has exited, the pipes get a short grace and no more.
  bool exited = false;
  const auto started = std::chrono::steady_clock::now();
  co_await ((read_both(op, o, ep, e) || exit_then_grace(*pidfd, exited)) || sleep_ms(limit));
  if (!exited) {
    auto left = limit - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    if (left > std::chrono::milliseconds(0)) co_await (exit_then_grace(*pidfd, exited, false) || sleep_ms(left));
  }
  if (!exited) {
    if (cmd.kill_on_timeout) {
      ::kill(pid, SIGKILL);
      co_await wait_exit(*pidfd);
      (void)reap(pid);
    } else {
      asio::co_spawn(ex, reap_later(pidfd, pid), asio::detached);
    }
    res.timed_out = TimedOut{std::move(o), std::move(e)};
    co_return res;
  }
  Finished f;
  f.status = reap(pid);
  f.out = std::move(o);
  f.err = std::move(e);
  res.finished = std::move(f);
  co_return res;
}

}  // namespace

Task<RunOutcome> run_command(Command cmd, std::chrono::milliseconds limit) {
  // One strand per child: its pipes, pidfd and timers are touched by one thread at a time.
  auto strand = asio::make_strand(net_runtime());
  co_return co_await asio::co_spawn(strand, run_on_strand(std::move(cmd), limit), asio::use_awaitable);
}

}  // namespace kelm_core
