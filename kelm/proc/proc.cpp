/*
 * Tells whether a process is there and signals it by pid, through kill(2) and Linux's /proc. Probe
 * gives the basic answer. Guard polls it through waitEither until a is gone, then ends b with
 * SIGTERM and, if that is not enough, SIGKILL. No process state is kept between calls, so an
 * answer holds for the moment it was taken. PtyFree finds out by opening a pseudo-terminal and
 * closing it again.
 */
#include "kelm/proc/proc.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "kelm/base/files.hpp"

namespace kelm::proc {

std::optional<std::vector<std::string>> Args(int pid) {
  if (pid <= 0) return std::nullopt;
  auto text = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  if (!text || text->empty()) return std::nullopt;
  std::string_view s = *text;
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  std::vector<std::string> out;
  while (true) {
    auto nul = s.find('\0');
    out.emplace_back(s.substr(0, nul));
    if (nul == std::string_view::npos) break;
    s.remove_prefix(nul + 1);
  }
  return out;
}

bool zombieStat(std::string_view stat) {
  // The name in parentheses may itself hold spaces and parentheses, so the state is read after the
  // last one: "9 (x) y) Z 1" gives Z.
  auto close = stat.rfind(')');
  if (close == std::string_view::npos) return false;
  std::string_view rest = stat.substr(close + 1);
  auto b = rest.find_first_not_of(" \t\n");
  if (b == std::string_view::npos) return false;
  rest.remove_prefix(b);
  auto e = rest.find_first_of(" \t\n");
  std::string_view field = rest.substr(0, e);
  return field == "Z" || field == "X";
}

bool zombie(int pid) {
  auto text = read_file("/proc/" + std::to_string(pid) + "/stat");
  return text && zombieStat(*text);
}

int Probe(int pid) {
  if (pid <= 0) return kGone;
  // Signal 0 delivers nothing and only checks. A zombie still passes it, hence the look at /proc
  // below.
  if (::kill(pid, 0) != 0) return errno == EPERM ? kNotOurs : kGone;
  return zombie(pid) ? kGone : kAlive;
}

bool Alive(int pid) { return pid > 0 && Probe(pid) == kAlive; }

static Result<> signal_one(int pid, int sig) {
  // A pid of 0 or less would reach a whole process group; refuse it.
  if (pid <= 0) return fail(Error::sys(ESRCH));
  if (::kill(pid, sig) != 0) return fail(Error::sys(errno));
  return {};
}

Result<> Terminate(int pid) { return signal_one(pid, SIGTERM); }
Result<> Kill(int pid) { return signal_one(pid, SIGKILL); }

const Error& ErrNoFreePty() {
  static const Error e = Error::sentinel("no free pty");
  return e;
}

bool NoPty(const Error& err) {
  if (err.is(ErrNoFreePty())) return true;
  int n = err.errnum();
  return n == ENXIO || n == ENOSPC;
}

Result<> PtyFree() {
  int fd = ::open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    Error e = Error::sys(errno, "open /dev/ptmx");
    if (NoPty(e)) return fail(ErrNoFreePty());
    return fail(e);
  }
  ::close(fd);
  return {};
}

bool waitEither(int a, int b) {
  while (Probe(b) == kAlive) {
    if (Probe(a) == kGone) return true;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return false;
}

void Guard(int a, int b) {
  if (a <= 0 || b <= 0) return;
  if (!waitEither(a, b)) return;
  (void)Terminate(b);
  // Twenty waits of 100 ms at the most; the loop ends early once b is gone.
  for (int i = 0; i < 20 && Probe(b) == kAlive; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (Probe(b) == kAlive) (void)Kill(b);
}

void GuardChild(int) {}

}  // namespace kelm::proc
