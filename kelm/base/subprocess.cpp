/*
 * Starts programs from an argument vector in two ways: run() spawns one and stays in a poll loop
 * until it ends, while start() forks one and hands it back as a Process for the caller to read and
 * wait for. Both find the program with look_path() and build its variables with build_env() before
 * the child exists. They share the open-file limit recorded by raise_open_file_limit(), which must
 * run before a child is started for that child to get the old limit back. The last functions turn
 * results and wait statuses into messages.
 */
#include "kelm/base/subprocess.hpp"
#include "kelm/base/subprocess_stop.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <utility>

#include "kelm/base/format.hpp"

extern char** environ;

namespace kelm {
namespace {

// Owns one descriptor and closes it on every way out of a scope; -1 means none. Copying is deleted
// because two owners would close the same number twice, the second time perhaps hitting a
// descriptor opened since.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool make_pipe(Fd& r, Fd& w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  r.fd = p[0];
  w.fd = p[1];
  return true;
}

// Merges our variables with the caller's in a map, so each name appears once. With PATH and HOME
// inherited, and env removing HOME and setting LANG to C, the result holds PATH and LANG=C.
std::vector<std::string> build_env(const RunOptions& o) {
  std::map<std::string, std::string> vars;
  if (!o.clear_env) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view kv(*e);
      auto eq = kv.find('=');
      if (eq == std::string_view::npos) continue;
      vars.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
  }
  for (const auto& [k, v] : o.env) {
    if (v) vars[k] = *v;
    else vars.erase(k);
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

using SteadyClock = std::chrono::steady_clock;

// The open-file limit we were started with, once raise_open_file_limit ran.
struct InheritedLimit {
  std::atomic<bool> raised{false};
  rlimit limit{};
};
InheritedLimit& inherited() {
  static InheritedLimit l;
  return l;
}

}  // namespace

std::size_t open_file_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  return rl.rlim_cur == RLIM_INFINITY ? std::size_t(1) << 20 : std::size_t(rl.rlim_cur);
}

// Holds back an eighth of the limit, but at least 256 descriptors: 1024 gives 768 and 8192 gives
// 7168. At 512 or less it gives half, so 400 gives 200 and the subtraction cannot go below zero.
std::size_t connection_cap() {
  std::size_t limit = open_file_limit();
  return limit > 512 ? limit - std::max<std::size_t>(256, limit / 8) : limit / 2;
}

void restore_open_file_limit() {
  if (inherited().raised) ::setrlimit(RLIMIT_NOFILE, &inherited().limit);
}

std::size_t raise_open_file_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) {
      auto& in = inherited();
      // The exchange lets only the first successful raise store the limit; a later one would
      // otherwise replace the value we started with by one changed since.
      if (!in.raised.exchange(true)) in.limit = rl;
    }
  }
  return open_file_limit();
}

std::optional<std::string> look_path(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) == 0) return name;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    // An empty entry in PATH means the current folder, as in /bin::/usr/bin.
    if (dir.empty()) dir = ".";
    std::string full = dir + "/" + name;
    struct stat st {};
    // Folders usually have the execute bit too, so access() alone would accept one; only a regular
    // file is taken, and otherwise the search goes on.
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0) return full;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

Result<RunResult> run(const RunOptions& o) { return run(o, std::stop_token()); }

Result<RunResult> run(const RunOptions& o, const std::stop_token& stop) {
  if (o.argv.empty()) return fail("no program to run");
  std::optional<std::string> prog = look_path(o.argv[0]);
  if (!prog) return fail("exec: \"" + o.argv[0] + "\": executable file not found in $PATH");

  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  if (!make_pipe(in_r, in_w) || !make_pipe(out_r, out_w) || !make_pipe(err_r, err_w))
    return fail(Error::sys(errno, "pipe"));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // dup2 clears close-on-exec on the copies 0, 1 and 2, so these survive the exec while the pipe
  // descriptors themselves do not.
  posix_spawn_file_actions_adddup2(&fa, in_r.fd, 0);
  posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_w.fd, 2);
  if (!o.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.dir.c_str());
  // Descriptors of ours that are not close-on-exec (sockets of the agent's
  // server, say) must not live on in a daemon the program starts, such as a
  // tmux server: they would hold our port and connections open.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so a deadline ends everything it started.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // A blocked or ignored signal stays so across exec. Without the empty mask and the defaults
  // below, our own settings could leave the program deaf to SIGTERM or running on after SIGPIPE.
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigaddset(&def, SIGINT);
  sigaddset(&def, SIGTERM);
  sigaddset(&def, SIGHUP);
  sigaddset(&def, SIGCHLD);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> env = build_env(o);
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = o.argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, prog->c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(Error::sys(rc, "fork/exec " + *prog));
  // The child's own descriptor becomes readable when it ends, so the wait
  // below sleeps on the exit itself instead of waking up to look for it. The
  // child is not reaped before we read it, so its pid cannot be reused.
  Fd child{int(::syscall(SYS_pidfd_open, pid, 0))};
  // The spawn returns once the program is exec'd, before it can have used
  // the limit or started anything that inherits it.
  if (inherited().raised) ::prlimit(pid, RLIMIT_NOFILE, &inherited().limit, nullptr);
  // Our copies of the child's ends must go: while we held a writing end, the output pipes would
  // never report their end.
  in_r.close();
  out_w.close();
  err_w.close();

  RunResult res;
  std::string input = o.input.value_or("");
  std::size_t written = 0;
  if (!o.input) in_w.close();
  // Non-blocking, since a write larger than the room in the pipe would otherwise stall the loop
  // while the program itself waits for us to read its output.
  for (int* fd : {&in_w.fd, &out_r.fd, &err_r.fd})
    if (*fd >= 0) ::fcntl(*fd, F_SETFL, ::fcntl(*fd, F_GETFL) | O_NONBLOCK);

  const auto deadline = SteadyClock::now() + o.timeout;
  // A stop asked from another thread wakes the wait below through this pipe.
  Fd stop_r, stop_w;
  // Declared after the pipe so that it is destroyed first: its destructor waits for a callback
  // running in another thread, so the callback never writes to a closed descriptor.
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (stop.stop_possible() && make_pipe(stop_r, stop_w)) {
    ::fcntl(stop_w.fd, F_SETFL, ::fcntl(stop_w.fd, F_GETFL) | O_NONBLOCK);
    int wfd = stop_w.fd;
    on_stop.emplace(stop, std::function<void()>([wfd] { [[maybe_unused]] auto k = ::write(wfd, "x", 1); }));
  }
  // After the program ends, a grandchild may still hold the pipes open (a
  // daemon that forgot to close them); give it a moment, not forever.
  std::optional<SteadyClock::time_point> drain_until;
  bool exited = false;
  int status = 0;
  char buf[16384];

  auto reap = [&](bool block) {
    if (exited) return;
    pid_t w = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    if (w == pid) exited = true;
  };

  while (true) {
    std::vector<pollfd> fds;
    if (in_w.fd >= 0) fds.push_back({in_w.fd, POLLOUT, 0});
    if (out_r.fd >= 0) fds.push_back({out_r.fd, POLLIN, 0});
    if (err_r.fd >= 0) fds.push_back({err_r.fd, POLLIN, 0});
    reap(false);
    // The list holds just our pipes at this point, so with both outputs closed it is empty or has
    // the input alone, and unwritten input no longer matters once the program is gone. The child
    // and stop descriptors have to be added after this test, or the count would be off.
    if (exited && fds.size() == (in_w.fd >= 0 ? 1u : 0u)) break;
    if (exited && !drain_until) drain_until = SteadyClock::now() + std::chrono::milliseconds(200);
    auto now = SteadyClock::now();
    // The child leads its own group, so -pid addresses the group. timed_out lets this happen only
    // once; the loop then goes on until the killed child is reaped.
    if (!res.timed_out && (now >= deadline || stop.stop_requested())) {
      res.timed_out = true;
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
    }
    if (drain_until && now >= *drain_until) break;
    if (res.timed_out && exited) break;
    if (!exited && child.fd >= 0) fds.push_back({child.fd, POLLIN, 0});
    // The byte in the stop pipe is never read, so after a stop the pipe stays readable and would
    // make each poll return at once.
    if (!res.timed_out && stop_r.fd >= 0) fds.push_back({stop_r.fd, POLLIN, 0});
    // Without a descriptor for the child (an old kernel) the exit is noticed
    // by looking for it in short steps.
    int wait_ms;
    if (exited) {
      wait_ms = int(std::max<long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(*drain_until - now).count()));
    } else {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      wait_ms = int(std::max<long>(1, child.fd >= 0 ? left : std::min<long>(left, 5)));
    }
    int n = ::poll(fds.data(), fds.size(), wait_ms);
    if (n < 0 && errno != EINTR) break;
    for (auto& p : fds) {
      if (!p.revents || p.fd == child.fd || p.fd == stop_r.fd) continue;
      if (p.fd == in_w.fd) {
        if (p.revents & (POLLERR | POLLHUP)) {
          in_w.close();
          continue;
        }
        ssize_t k = ::write(in_w.fd, input.data() + written, input.size() - written);
        // A pipe may take only part of the input; the next round goes on at written. Empty input
        // is finished, and the pipe closed, by the first write.
        if (k > 0) written += std::size_t(k);
        if (k < 0 && errno != EAGAIN && errno != EINTR) in_w.close();
        if (written >= input.size()) in_w.close();
        continue;
      }
      std::string& sink = p.fd == out_r.fd ? res.out : res.err;
      Fd& src = p.fd == out_r.fd ? out_r : err_r;
      ssize_t k = ::read(p.fd, buf, sizeof buf);
      if (k > 0) {
        // With max_output 1000 and a first read of 16384 bytes, 1000 are kept and truncated is
        // set. Later reads find room 0 but still empty the pipe, so the program does not block on
        // a full one.
        std::size_t room = o.max_output > sink.size() ? o.max_output - sink.size() : 0;
        if (std::size_t(k) > room) res.truncated = true;
        sink.append(buf, std::min(room, std::size_t(k)));
      } else if (k == 0 || (errno != EAGAIN && errno != EINTR)) {
        src.close();
      }
    }
  }
  reap(true);
  if (WIFEXITED(status)) {
    res.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.signal = WTERMSIG(status);
  }
  return res;
}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    this->~Process();
    pid_ = std::exchange(o.pid_, -1);
    out_fd_ = std::exchange(o.out_fd_, -1);
    in_fd_ = std::exchange(o.in_fd_, -1);
    reaped_ = std::exchange(o.reaped_, false);
  }
  return *this;
}

Process::~Process() {
  // The wait after the kill collects the child, which would otherwise stay a zombie. Once wait()
  // has reaped it both are skipped, as the pid may by then belong to another process.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  close_input();
  pid_ = -1;
  out_fd_ = -1;
}

void Process::close_input() {
  if (in_fd_ >= 0) ::close(in_fd_);
  in_fd_ = -1;
}

int Process::wait() {
  if (pid_ <= 0 || reaped_) return -1;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  return status;
}

void Process::kill(int sig) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

Result<Process> start(const RunOptions& o) {
  if (o.argv.empty()) return fail("no program to run");
  std::optional<std::string> prog = look_path(o.argv[0]);
  if (!prog) return fail("exec: \"" + o.argv[0] + "\": executable file not found in $PATH");
  Fd out_r, out_w;
  bool to_pipe = !o.inherit_output && o.output_fd < 0;
  if (to_pipe && !make_pipe(out_r, out_w)) return fail(Error::sys(errno, "pipe"));
  Fd in_r, in_w;
  if (o.pipe_input && !make_pipe(in_r, in_w)) return fail(Error::sys(errno, "pipe"));
  // Everything that allocates is done before the fork: in a program with threads, the child could
  // find the allocator's lock held by a thread that does not exist there.
  std::vector<std::string> env = build_env(o);
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = o.argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // A pipe that is closed on exec tells us whether the exec happened.
  Fd err_r, err_w;
  if (!make_pipe(err_r, err_w)) return fail(Error::sys(errno, "pipe"));
  // Taken before the fork to compare in the child: had we died before prctl took effect, no signal
  // would ever come, and getppid() would already give another pid.
  const pid_t parent = ::getpid();
  const rlimit* limit = inherited().raised ? &inherited().limit : nullptr;
  pid_t pid = ::fork();
  if (pid < 0) return fail(Error::sys(errno, "fork/exec " + *prog));
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    if (o.death_signal) {
      ::prctl(PR_SET_PDEATHSIG, o.death_signal);
      if (::getppid() != parent) ::_exit(127);
    }
    if (o.new_session) ::setsid();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) ::signal(sig, SIG_DFL);
    if (o.pipe_input) {
      ::dup2(in_r.fd, 0);
    } else if (!o.inherit_input) {
      int devnull = ::open("/dev/null", O_RDONLY);
      if (devnull >= 0) ::dup2(devnull, 0);
    }
    if (o.output_fd >= 0) {
      ::dup2(o.output_fd, 1);
      ::dup2(o.output_fd, 2);
    } else if (!o.inherit_output) {
      ::dup2(out_w.fd, 1);
      ::dup2(out_w.fd, 2);
    }
    // As in run(): nothing of ours beyond the standard three reaches the
    // program (the exec-error pipe is close-on-exec and stays until exec).
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    if (limit) ::setrlimit(RLIMIT_NOFILE, limit);
    if (!o.dir.empty() && ::chdir(o.dir.c_str()) != 0) {
      int e = errno;
      (void)!::write(err_w.fd, &e, sizeof e);
      ::_exit(127);
    }
    ::execve(prog->c_str(), argv.data(), envp.data());
    int e = errno;
    (void)!::write(err_w.fd, &e, sizeof e);
    ::_exit(127);
  }
  // With our writing end closed, a successful exec closes the last one and the read gives 0. A
  // failed chdir or exec sends its errno instead, a whole int.
  err_w.close();
  int child_errno = 0;
  ssize_t n;
  while ((n = ::read(err_r.fd, &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  if (n == sizeof child_errno) {
    ::waitpid(pid, nullptr, 0);
    return fail(Error::sys(child_errno, "fork/exec " + *prog));
  }
  Process p;
  p.pid_ = pid;
  // The exchange takes our ends out of the Fd objects, which would close them on return; the
  // child's ends stay there and are closed.
  p.out_fd_ = std::exchange(out_r.fd, -1);
  p.in_fd_ = std::exchange(in_w.fd, -1);
  return p;
}

std::string status_text(const RunResult& r) {
  // Tested first because a program killed at its deadline has signal set as well.
  if (r.timed_out) return "timed out";
  if (r.signal) return std::string("signal: ") + (r.signal == SIGKILL ? "killed" : strsignal(r.signal));
  return "exit status " + std::to_string(r.exit_code);
}

std::string wait_error_text(int status) {
  if (status < 0) return "";
  if (WIFEXITED(status)) return WEXITSTATUS(status) == 0 ? "" : "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = ::strsignal(WTERMSIG(status));
    return "signal: " + to_lower(name ? name : std::to_string(WTERMSIG(status)));
  }
  return "";
}

std::string describe_failure(const RunResult& r) {
  if (r.timed_out) return "timed out";
  std::string_view e = r.err;
  while (!e.empty() && (e.back() == '\n' || e.back() == '\r' || e.back() == ' ')) e.remove_suffix(1);
  if (!e.empty()) {
    auto nl = e.find('\n');
    // For "bad flag\nusage\n" this gives "bad flag"; without a newline nl is npos and the whole
    // text is taken.
    return std::string(e.substr(0, nl));
  }
  return status_text(r);
}

}  // namespace kelm
