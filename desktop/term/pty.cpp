#include "desktop/term/pty.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>

#include "kelm/base/latency_trace.hpp"

extern char** environ;

namespace term {

namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(int e) {
  std::string s = ::strerror(e);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

bool executable_file(const std::string& p) { return !p.empty() && p[0] == '/' && ::access(p.c_str(), X_OK) == 0; }

winsize window_size(PtySize s) {
  // The pixel size is a 16-bit field: a product past it is clamped.
  auto px = [](unsigned n, unsigned cell) { return static_cast<unsigned short>(std::min(n * cell, 65535u)); };
  winsize w{};
  w.ws_col = s.cols;
  w.ws_row = s.rows;
  w.ws_xpixel = px(s.cols, s.cell_width);
  w.ws_ypixel = px(s.rows, s.cell_height);
  return w;
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd = std::exchange(o.fd, -1);
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// The program's path: as given when it names a folder, else found on PATH.
std::optional<std::string> find_program(const std::string& name, const std::string& path) {
  if (name.find('/') != std::string::npos) return name;
  std::size_t at = 0;
  while (at <= path.size()) {
    auto colon = path.find(':', at);
    std::string dir = path.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
    if (dir.empty()) dir = ".";
    std::string p = dir + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
    if (colon == std::string::npos) break;
    at = colon + 1;
  }
  return std::nullopt;
}

}  // namespace

std::string login_shell() {
  if (const char* s = ::getenv("SHELL"); s && executable_file(s)) return s;
  std::vector<char> buf(16384);
  passwd pw{}, *found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && pw.pw_shell &&
      executable_file(pw.pw_shell))
    return pw.pw_shell;
  return "/bin/sh";
}

struct PtyLoop::State {
  Fd master, pidfd, event;
  pid_t pid = 0;
  PtyOutput output;
  std::shared_ptr<Listener> listener;
  bool drain = true;

  std::mutex m;
  std::deque<std::string> writes;  // what the program has yet to read
  std::optional<PtySize> size;     // a resize waiting for the loop
  bool shutdown = false;
  bool ended = false;

  // Input goes to the program from a thread of its own, on a copy of the
  // master: the loop's output sink waits for the terminal's lock, which a
  // window drawing a frame holds, and a paste fed between its reads would
  // go a piece per frame. The program's echo never holds input back either:
  // what nobody reads yet of it the line discipline drops.
  Fd writer_fd, writer_event;
  std::thread writer;
  bool writer_stop = false;

  void ring() {
    const std::uint64_t one = 1;
    if (event.fd >= 0) (void)!::write(event.fd, &one, sizeof one);
    if (writer_event.fd >= 0) (void)!::write(writer_event.fd, &one, sizeof one);
  }

  void write_loop() {
    for (;;) {
      bool want_write = false;
      {
        std::lock_guard l(m);
        if (writer_stop) return;
        want_write = !writes.empty();
      }
      pollfd fds[2] = {{writer_event.fd, POLLIN, 0}, {want_write ? writer_fd.fd : -1, POLLOUT, 0}};
      const int pr = ::poll(fds, 2, -1);
      if (pr < 0 && errno != EINTR) return;
      if (pr <= 0) continue;
      if (fds[0].revents & POLLIN) {
        std::uint64_t v;
        (void)!::read(writer_event.fd, &v, sizeof v);
      }
      if (fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) flush_writes();
    }
  }

  // The writer gone and its copy of the master closed, before the master
  // itself closes: only the last descriptor's close hangs the program up.
  void stop_writer() {
    {
      std::lock_guard l(m);
      writer_stop = true;
    }
    ring();
    if (writer.joinable()) writer.join();
    writer_fd.reset();
  }

  // Reads what the master has now (at most a bound, so a flood still lets
  // the loop see its wake-ups); false once the slave side is gone.
  bool read_some(std::optional<Clock::time_point>& deadline, std::size_t bound) {
    static thread_local std::string buf(std::size_t(64) << 10, '\0');
    std::size_t total = 0;
    bool any = false, open = true;
    while (total < bound) {
      const ssize_t n = ::read(master.fd, buf.data(), buf.size());
      if (n > 0) {
        if (!any) kelm::latency::mark("pty-read");
        deadline = output(std::string_view(buf.data(), static_cast<std::size_t>(n)));
        total += static_cast<std::size_t>(n);
        any = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      open = false;  // EIO: no process holds the slave any more
      break;
    }
    if (any) listener->wakeup();
    return open;
  }

  void flush_writes() {
    for (;;) {
      std::lock_guard l(m);
      if (writes.empty()) return;
      auto& front = writes.front();
      const ssize_t n = ::write(writer_fd.fd, front.data(), front.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      if (n < 0) {
        writes.clear();
        return;
      }
      kelm::latency::mark("pty-write");
      front.erase(0, static_cast<std::size_t>(n));
      if (front.empty()) writes.pop_front();
    }
  }

  // Waits for the child on its pidfd, at most the limit (none: for ever).
  std::optional<int> reap(std::optional<std::chrono::milliseconds> limit) {
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) return status;
      if (r < 0 && errno != EINTR) return std::nullopt;  // not ours any more
      if (r < 0) continue;
      pollfd p{pidfd.fd, POLLIN, 0};
      const int ms = limit ? static_cast<int>(limit->count()) : -1;
      const int pr = ::poll(&p, 1, ms);
      if (pr == 0) return std::nullopt;
      if (pr < 0 && errno != EINTR) return std::nullopt;
      limit.reset();  // ready now, or interrupted: the next round reaps
    }
  }

  void hang_up() {
    stop_writer();
    master.reset();
    ::kill(-pid, SIGHUP);
    auto status = reap(std::chrono::milliseconds(3000));
    if (!status) {
      ::kill(-pid, SIGKILL);
      status = reap(std::nullopt);
    }
    if (status) listener->child_exit(*status);
  }

  void run() {
    std::optional<Clock::time_point> deadline;
    bool master_open = true;
    for (;;) {
      bool stop = false;
      std::optional<PtySize> resize;
      {
        std::lock_guard l(m);
        stop = shutdown;
        resize = std::exchange(size, std::nullopt);
      }
      if (stop) {
        hang_up();
        break;
      }
      if (resize && master_open) {
        const winsize w = window_size(*resize);
        ::ioctl(master.fd, TIOCSWINSZ, &w);
      }
      pollfd fds[3] = {{event.fd, POLLIN, 0},
                       {pidfd.fd, POLLIN, 0},
                       {master_open ? master.fd : -1, POLLIN, 0}};
      int timeout = -1;
      if (deadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<long long>(left, 0, 60000));
      }
      const int pr = ::poll(fds, 3, timeout);
      if (pr < 0 && errno != EINTR) break;
      if (deadline && Clock::now() >= *deadline) {
        deadline = output({});
        listener->wakeup();
      }
      if (pr <= 0) continue;
      if (fds[0].revents & POLLIN) {
        std::uint64_t v;
        (void)!::read(event.fd, &v, sizeof v);
      }
      if (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) {
        if (!read_some(deadline, std::size_t(1) << 20)) master_open = false;
      }
      if (fds[1].revents & POLLIN) {
        auto status = reap(std::chrono::milliseconds(0));
        if (drain && master_open) read_some(deadline, std::size_t(-1));
        if (deadline) {
          output({});
          listener->wakeup();
        }
        stop_writer();
        master.reset();
        // The group may hold the slave still (a background job); it is ours
        // to end with the shell.
        ::kill(-pid, SIGHUP);
        if (status) listener->child_exit(*status);
        break;
      }
    }
    stop_writer();
    {
      std::lock_guard l(m);
      ended = true;
      writes.clear();
    }
    listener->loop_exit();
  }
};

std::expected<std::shared_ptr<PtyLoop>, std::string> PtyLoop::start(const PtyOptions& o, PtySize size, PtyOutput output,
                                                                    std::shared_ptr<Listener> listener) {
  // Everything the child needs is made before the fork: between fork and
  // exec it may only call what is safe in a copy of a threaded process.
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    const auto name = kv.substr(0, kv.find('='));
    const bool replaced = std::any_of(o.env.begin(), o.env.end(), [&](auto& p) { return p.first == name; });
    if (!replaced) env.emplace_back(kv);
  }
  for (auto& [k, v] : o.env) env.push_back(k + "=" + v);
  std::string path_var = "/usr/local/bin:/usr/bin:/bin";
  for (auto& kv : env)
    if (kv.starts_with("PATH=")) path_var = kv.substr(5);

  std::vector<std::string> args;
  std::string file;
  if (o.program && !o.program->empty()) {
    args = *o.program;
    auto found = find_program(args[0], path_var);
    if (!found) return std::unexpected(args[0] + ": " + errno_text(ENOENT));
    file = *found;
  } else {
    file = login_shell();
    const auto slash = file.rfind('/');
    args = {"-" + file.substr(slash == std::string::npos ? 0 : slash + 1)};
  }
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string dir = o.working_directory.value_or("");

  Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (master.fd < 0) return std::unexpected("could not open a pty: " + errno_text(errno));
  char name[128];
  if (::grantpt(master.fd) != 0 || ::unlockpt(master.fd) != 0 || ::ptsname_r(master.fd, name, sizeof name) != 0)
    return std::unexpected("could not open a pty: " + errno_text(errno));
  Fd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (slave.fd < 0) return std::unexpected("could not open a pty: " + errno_text(errno));
  const winsize w = window_size(size);
  ::ioctl(master.fd, TIOCSWINSZ, &w);
  termios t{};
  if (::tcgetattr(slave.fd, &t) == 0) {
    t.c_iflag |= IUTF8;
    ::tcsetattr(slave.fd, TCSANOW, &t);
  }
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);
  Fd event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (event.fd < 0) return std::unexpected(errno_text(errno));

  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(errno_text(errno));
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    // Both move above the standard three first, so neither is overwritten
    // (a parent started with one of them closed has them low).
    const int keep = ::fcntl(err_write.fd, F_DUPFD_CLOEXEC, 10);
    const int tty = ::fcntl(slave.fd, F_DUPFD, 10);
    ::setsid();
    ::ioctl(tty, TIOCSCTTY, 0);
    ::dup2(tty, 0);
    ::dup2(tty, 1);
    ::dup2(tty, 2);
    // Nothing else of ours reaches the program: a shell holding another
    // shell's master would keep that one from ever hanging up.
    ::syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u);
    ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u);
    if (!dir.empty()) (void)!::chdir(dir.c_str());
    ::execve(file.c_str(), argv.data(), envp.data());
    const int e = errno;
    (void)!::write(keep, &e, sizeof e);
    ::_exit(127);
  }
  slave.reset();
  err_write.reset();
  int child_errno = 0;
  ssize_t got;
  do got = ::read(err_read.fd, &child_errno, sizeof child_errno);
  while (got < 0 && errno == EINTR);
  if (got == sizeof child_errno) {
    int st;
    ::waitpid(pid, &st, 0);
    return std::unexpected(args[0] + ": " + errno_text(child_errno));
  }
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd.fd < 0) {
    const int e = errno;
    ::kill(-pid, SIGKILL);
    int st;
    ::waitpid(pid, &st, 0);
    return std::unexpected(errno_text(e));
  }
  ::fcntl(master.fd, F_SETFL, ::fcntl(master.fd, F_GETFL) | O_NONBLOCK);

  auto s = std::make_shared<State>();
  s->master = std::move(master);
  s->pidfd = std::move(pidfd);
  s->event = std::move(event);
  s->pid = pid;
  s->output = std::move(output);
  s->listener = std::move(listener);
  s->drain = o.drain_on_exit;
  s->writer_fd = Fd(::fcntl(s->master.fd, F_DUPFD_CLOEXEC, 3));
  s->writer_event = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (s->writer_fd.fd < 0 || s->writer_event.fd < 0) {
    const int e = errno;
    s->hang_up();
    return std::unexpected(errno_text(e));
  }
  try {
    s->writer = std::thread([s = s.get()] { s->write_loop(); });
    std::thread([s] { s->run(); }).detach();
  } catch (const std::system_error& e) {
    s->hang_up();
    return std::unexpected(std::string(e.what()));
  }
  return std::shared_ptr<PtyLoop>(new PtyLoop(s, pid));
}

PtyLoop::~PtyLoop() = default;

void PtyLoop::write(std::string bytes) {
  {
    std::lock_guard l(s_->m);
    if (s_->ended || s_->shutdown) return;
    s_->writes.push_back(std::move(bytes));
  }
  s_->ring();
}

void PtyLoop::resize(PtySize size) {
  {
    std::lock_guard l(s_->m);
    s_->size = size;
  }
  s_->ring();
}

void PtyLoop::shutdown() {
  {
    std::lock_guard l(s_->m);
    s_->shutdown = true;
  }
  s_->ring();
}

bool PtyLoop::ended() const {
  std::lock_guard l(s_->m);
  return s_->ended;
}

}  // namespace term
