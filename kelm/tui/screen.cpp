/*
 * Puts the terminal in raw mode, reads keys on a thread of its own and writes frames. open()
 * enters raw mode before it starts the reader, which splits input into keys and pushes them to
 * keys_. mu_ guards paused_ and each read, so pause() returns only when no read is under way. The
 * saved settings are kept twice: in old_ for leave(), and in globals for the signal handler, which
 * has no Screen to ask.
 */
#include "kelm/tui/screen.hpp"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>

#include "kelm/tui/keys.hpp"

namespace kelm::tui {
namespace {

constexpr std::string_view kEnter = "\x1b[?1049h\x1b[?25l\x1b[2J";
constexpr std::string_view kLeave = "\x1b[0m\x1b[2J\x1b[H\x1b[?25h\x1b[?1049l";

// What a signal handler needs to give the terminal back: set while the
// terminal is in raw mode, read only by the handler.
termios g_saved;
std::atomic<int> g_raw_fd{-1};
std::atomic<int> g_out_fd{-1};

// Uses only calls that POSIX allows in a handler. The signal is blocked while its handler runs, so
// the raised one takes effect on return, and the parent sees a death by that signal.
extern "C" void restoreAndDie(int sig) {
  int in = g_raw_fd.load();
  int out = g_out_fd.load();
  if (out >= 0) {
    ssize_t n = ::write(out, kLeave.data(), kLeave.size());
    (void)n;
  }
  if (in >= 0) ::tcsetattr(in, TCSANOW, &g_saved);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Installs once per process, so a later open() cannot replace the handlers that
// shieldFromTerminalSignals has set.
void catchEndingSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) {
      struct sigaction sa {};
      sa.sa_handler = restoreAndDie;
      sigemptyset(&sa.sa_mask);
      ::sigaction(sig, &sa, nullptr);
    }
  });
}

// Returns the settings from before the change; the caller must keep them to restore the terminal.
Result<termios> makeRaw(int fd) {
  termios old{};
  if (::tcgetattr(fd, &old) != 0) return fail(Error::sys(errno));
  termios raw = old;
  ::cfmakeraw(&raw);
  // A read blocks until there is at least one byte, with no timer.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) return fail(Error::sys(errno));
  return old;
}

extern "C" void ignoreSignal(int) {}

}  // namespace

void shieldFromTerminalSignals(bool on) {
  catchEndingSignals();
  for (int sig : {SIGINT, SIGQUIT}) {
    struct sigaction sa {};
    // A handler, not SIG_IGN: the child must not inherit the ignoring.
    sa.sa_handler = on ? ignoreSignal : restoreAndDie;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
  }
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(std::size_t(n));
  }
}

bool ready(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  int n = ::poll(&p, 1, ms);
  // A hangup or error counts as ready, so that the reader goes on to read, meets the end of input
  // and closes keys_.
  return n > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

Cells size() {
  winsize ws{};
  // Both figures are replaced together: 19 by 50 gives 80 by 24, while 20 by 8 is kept.
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col < 20 || ws.ws_row < 8) return {80, 24};
  return {int(ws.ws_col), int(ws.ws_row)};
}

Screen::Screen(int in, int out, std::shared_ptr<Waker> waker) : in_(in), out_(out), keys_(64, std::move(waker)) {}

Result<std::unique_ptr<Screen>> Screen::open(std::shared_ptr<Waker> waker) {
  return open(STDIN_FILENO, STDOUT_FILENO, std::move(waker));
}

Result<std::unique_ptr<Screen>> Screen::open(int in, int out, std::shared_ptr<Waker> waker) {
  if (!::isatty(in) || !::isatty(out)) return fail("kelm ui needs a terminal");
  std::unique_ptr<Screen> s(new Screen(in, out, std::move(waker)));
  catchEndingSignals();
  // On failure left_ is still true, so the destructor does not try to restore a terminal that was
  // never changed.
  if (auto e = s->enter(); !e) return fail(e.error());
  s->reader_ = std::jthread([p = s.get()](std::stop_token st) { p->read(st); });
  return s;
}

Screen::~Screen() {
  // The stop request also wakes a paused reader. Joining before leave() means no read is running
  // when the old settings return.
  reader_.request_stop();
  if (reader_.joinable()) reader_.join();
  if (!left_) leave();
}

Result<> Screen::enter() {
  auto old = makeRaw(in_);
  if (!old) return fail(old.error());
  old_ = *old;
  // Set before the descriptors, since the handler uses g_saved as soon as it sees g_raw_fd at 0 or
  // above.
  g_saved = *old;
  g_out_fd = out_;
  g_raw_fd = in_;
  left_ = false;
  writeAll(out_, kEnter);
  return {};
}

void Screen::leave() {
  writeAll(out_, kLeave);
  g_raw_fd = -1;
  g_out_fd = -1;
  if (old_) ::tcsetattr(in_, TCSANOW, &*old_);
  left_ = true;
}

void Screen::close() {
  pause();
  leave();
}

void Screen::pause() {
  std::lock_guard l(mu_);
  paused_ = true;
}

void Screen::resume() {
  {
    std::lock_guard l(mu_);
    paused_ = false;
  }
  resumed_.notify_all();
}

void Screen::read(std::stop_token stop) {
  char buf[256];
  while (!stop.stop_requested()) {
    {
      std::unique_lock l(mu_);
      if (!resumed_.wait(l, stop, [&] { return !paused_; })) return;
    }
    // Waits without the lock and at most 100 ms, so pause() is not held up and a stop request is
    // soon noticed.
    if (!ready(in_, 100)) continue;
    ssize_t n = 0;
    int err = 0;
    {
      // The input may have come for a child that pause() handed the
      // terminal to while poll waited: it is then left to the child.
      std::lock_guard l(mu_);
      if (paused_) continue;
      n = ::read(in_, buf, sizeof buf);
      err = errno;
    }
    if (n < 0 && err == EINTR) continue;
    if (n <= 0) {
      keys_.close();
      return;
    }
    for (auto& k : splitKeys(std::string_view(buf, std::size_t(n))))
      if (!keys_.push(std::move(k), stop)) return;
  }
}

void Screen::draw(const std::vector<std::string>& lines) {
  std::string out;
  out.reserve(65536);
  out += pending_;
  pending_.clear();
  out += "\x1b[H";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Raw mode does not turn "\n" into a carriage return and line feed, so both are sent. They go
    // between lines only: one after the last row would scroll the screen.
    if (i) out += "\r\n";
    out += lines[i];
    out += "\x1b[0m";
  }
  writeAll(out_, out);
}

// Reads in_ without taking mu_, so the reader must be paused, or the two would compete for the
// key.
bool Screen::waitKey() {
  auto old = makeRaw(in_);
  if (!old) return false;
  char buf[16];
  while (::read(in_, buf, sizeof buf) < 0 && errno == EINTR) {
  }
  ::tcsetattr(in_, TCSANOW, &*old);
  return true;
}

}  // namespace kelm::tui
