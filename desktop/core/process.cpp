/*
 * Starts one child program, collects its output and turns its end into a RunOutcome. run_command
 * hands the work to run_on_strand, which opens the pipes, spawns, gets a pidfd and starts two side
 * coroutines: one reads the pipes, the other waits for the exit and reaps. Both share a Watch with
 * the main coroutine and report through its flags and timer. Whatever touches a Watch must stay on
 * the one strand, as its flags and strings have no lock. The exit is awaited first, the rest of
 * the output after it.
 */
#include "desktop/core/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "desktop/core/net/asio.hpp"

extern char** environ;

namespace varlith::core {

using namespace asio::experimental::awaitable_operators;
using Desc = asio::posix::stream_descriptor;

std::string ExitStatus::text() const {
  if (!signaled) return "exit status: " + std::to_string(code);
  const char* abbrev = ::sigabbrev_np(code);
  return "signal: " + std::to_string(code) + " (" + (abbrev ? std::string("SIG") + abbrev : "unknown") + ")";
}

namespace {

std::atomic<std::uint64_t> started_count{0};

struct Pipe {
  // pipe2 writes two ints starting at r, so w has to stay declared right after it.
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
    // A name the command mentions is left out here whether it is set or removed; the loop below
    // adds back just those with a value. Without this a changed name would appear twice.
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

// Reads a pipe to its end (or until cancelled) into `into`, keeping at most
// `limit` bytes (0: all).
asio::awaitable<void> drain(Desc& d, std::string& into, std::size_t limit, bool& cut) {
  char buf[16384];
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await d.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    // With a limit of 10 and 8 bytes held, a read of 5 keeps 2 and sets cut, while a read of 2
    // fits exactly and does not. Once full, reads go on and add nothing.
    if (limit && into.size() + n > limit) {
      into.append(buf, limit - into.size());
      cut = true;
    } else {
      into.append(buf, n);
    }
    if (ec) co_return;
  }
}

asio::awaitable<void> read_both(Desc* out, std::string& o, Desc* err, std::string& e, std::size_t limit, bool& cut) {
  // Both pipes are read at the same time: taken one after the other, a child filling the second
  // pipe would block and never close the first.
  if (out && err) co_await (drain(*out, o, limit, cut) && drain(*err, e, limit, cut));
  else if (out) co_await drain(*out, o, limit, cut);
  else if (err) co_await drain(*err, e, limit, cut);
}

asio::awaitable<void> wait_exit(Desc& pidfd) {
  boost::system::error_code ec;
  co_await pidfd.async_wait(Desc::wait_read, asio::redirect_error(asio::use_awaitable, ec));
}

// Normally called once the pidfd reports the exit, so waitpid returns at once; after a failed
// pidfd_open it follows a SIGKILL instead. The retry covers a wait broken off by a signal.
ExitStatus reap(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(st)) return {true, WTERMSIG(st)};
  return {false, WEXITSTATUS(st)};
}

// Held by shared_ptr in the caller and both side coroutines, so it outlives a caller that returns
// on a timeout while the child still runs. It owns the pidfd and the read ends it is given.
struct Watch {
  Desc pidfd;
  std::optional<Desc> out, err;
  asio::steady_timer wake;
  std::string o, e;
  bool reads_done = false, exited = false, cut = false;
  std::optional<ExitStatus> status;

  Watch(const asio::any_io_executor& ex, int pfd, int out_fd, int err_fd) : pidfd(ex, pfd), wake(ex) {
    if (out_fd >= 0) out.emplace(ex, out_fd);
    if (err_fd >= 0) err.emplace(ex, err_fd);
  }
  template <class Done>
  asio::awaitable<void> sleep_until(Done done, std::chrono::steady_clock::time_point until) {
    // Cancelling the timer wakes just a wait already pending, so done is tested before each wait.
    // It is tested again after a wake, which may have been for the other flag.
    while (!done() && std::chrono::steady_clock::now() < until) {
      wake.expires_at(until);
      boost::system::error_code ec;
      co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  void close_pipes() {
    boost::system::error_code ec;
    if (out) out->close(ec);
    if (err) err->close(ec);
  }
};

asio::awaitable<RunOutcome> run_on_strand(Command cmd, std::chrono::milliseconds limit) {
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
  // An ignored signal stays ignored across exec, so SIGPIPE is put back to its default; the empty
  // mask likewise undoes signals blocked in this thread.
  sigaddset(&deflt, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &deflt);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_s{cmd.program};
  argv_s.insert(argv_s.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  // The pointers aim into argv_s, which must not change from here until the spawn; the same goes
  // for env_s below.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_s = environment(cmd);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  started_count++;
  int rc = ::posix_spawn(&pid, cmd.program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its write ends, or the readers would never see end of file.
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
  auto st = std::make_shared<Watch>(ex, pfd, out.r, err.r);
  // The reader and the exit watcher run beside this coroutine on the same
  // strand and wake it by cancelling its timer; closing a pipe stops a reader.
  asio::co_spawn(ex, [st, limit = cmd.capture_limit]() -> asio::awaitable<void> {
    co_await read_both(st->out ? &*st->out : nullptr, st->o, st->err ? &*st->err : nullptr, st->e, limit, st->cut);
    st->reads_done = true;
    st->wake.cancel();
  }, asio::detached);
  asio::co_spawn(ex, [st, pid]() -> asio::awaitable<void> {
    co_await wait_exit(st->pidfd);
    st->status = reap(pid);
    st->exited = true;
    st->wake.cancel();
  }, asio::detached);

  const auto deadline = std::chrono::steady_clock::now() + limit;
  co_await st->sleep_until([&] { return st->exited; }, deadline);
  // Until the watcher reaps, the pid cannot pass to another process, so the kill below reaches
  // this child.
  if (!st->exited) {
    // Copied, not moved, because the reader may still be appending to these strings.
    res.timed_out = TimedOut{st->o, st->e};
    if (cmd.kill_on_timeout) {
      ::kill(pid, SIGKILL);
      co_await st->sleep_until([&] { return st->exited; }, std::chrono::steady_clock::time_point::max());
    }
    // Otherwise the watcher reaps the child whenever it ends.
    st->close_pipes();
    co_return res;
  }
  // The child is gone; what a grandchild still holds open is not waited for long.
  co_await st->sleep_until([&] { return st->reads_done; },
                           std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
  st->close_pipes();
  res.finished = Finished{*st->status, std::move(st->o), std::move(st->e), st->cut};
  co_return res;
}

}  // namespace

std::uint64_t children_started() { return started_count.load(); }

Task<RunOutcome> run_command(Command cmd, std::chrono::milliseconds limit) {
  // On the task's strand: the child's pipes, pidfd and timers are touched
  // by one thread at a time.
  co_return co_await from_asio(run_on_strand(std::move(cmd), limit));
}

}  // namespace varlith::core
