// The Linux view of the machine, read from /proc.

#include <dirent.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <thread>

#include "kelm/base/format.hpp"
#include "kelm/ghost/ghost.hpp"

namespace kelm::ghost {

namespace {

constexpr int64_t kTicksPerSecond = 100;

// The whole text must be one number: "", "12x" and a value beyond 64 bits all give none. A minus
// sign is accepted, so callers check the range themselves.
std::optional<int64_t> number(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Picks the process folders out of the other entries, such as "self" or "uptime". The upper bound
// keeps the cast to int within range.
std::optional<int> pidName(const char* name) {
  std::string_view s(name);
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  auto v = number(s);
  if (!v || *v <= 0 || *v > 1 << 30) return std::nullopt;
  return int(*v);
}

std::optional<std::string> readLink(const std::string& path) {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0) return std::nullopt;
  // readlink writes no closing zero, so the length comes only from its return value.
  buf.resize(std::size_t(n));
  return buf;
}

// None means the process ended before its stat was read, or the record does not parse; Look and
// Again then leave the pid out.
std::optional<Proc> readProc(const std::string& root, int pid, Clock::time_point boot) {
  const std::string dir = root + "/" + std::to_string(pid);
  auto stat = read_file(dir + "/stat");
  if (!stat) return std::nullopt;
  auto s = internal::parseStat(*stat);
  if (!s) return std::nullopt;
  Proc p;
  p.PID = pid;
  p.PPID = s->ppid;
  p.Idle = internal::idleStat(s->state);
  p.TTY = internal::ptsIndex(s->ttyNr);
  // Multiplying before dividing keeps the hundredths: 12345 ticks become 123450 ms, and the sum is
  // then cut to whole seconds.
  auto started = boot + std::chrono::milliseconds(s->startTicks * 1000 / kTicksPerSecond);
  p.Started = std::chrono::time_point_cast<std::chrono::seconds>(started);
  struct stat st {};
  p.UID = ::stat(dir.c_str(), &st) == 0 ? int(st.st_uid) : 0;
  if (auto cmd = read_file(dir + "/cmdline")) {
    // The kernel separates arguments with zero bytes; blanks let the shell test split them into
    // words. An empty command line leaves Args empty, which is neither shell nor helper, so its
    // tty is no ghost.
    for (auto& c : *cmd)
      if (c == '\0') c = ' ';
    p.Args = std::string(trim(*cmd));
  }
  return p;
}

// The pty indices whose masters the process holds; an error for a master the
// kernel gives no index for.
kelm::Result<std::vector<int>> mastersOf(const std::string& root, int pid) {
  std::vector<int> out;
  const std::string dir = root + "/" + std::to_string(pid);
  DIR* d = ::opendir((dir + "/fd").c_str());
  if (!d) return out;  // not ours to read: as far as we know it holds none
  // The names are gathered and the folder closed first, so the early return below leaves no
  // directory handle open.
  std::vector<std::string> fds;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') fds.emplace_back(e->d_name);
  ::closedir(d);
  for (const auto& fd : fds) {
    auto target = readLink(dir + "/fd/" + fd);
    if (!target || (*target != "/dev/ptmx" && *target != "/dev/pts/ptmx")) continue;
    auto info = read_file(dir + "/fdinfo/" + fd);
    // The descriptor may have been closed since the listing, so this is not an error.
    if (!info) continue;
    bool named = false;
    std::string_view rest = *info;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (!line.starts_with("tty-index:")) continue;
      // The label is 10 characters long, so "tty-index:" followed by a tab and 3 yields 3 after
      // trimming.
      if (auto n = number(trim(line.substr(10))); n && *n >= 0) {
        out.push_back(int(*n));
        named = true;
      }
    }
    // Passing over such a master would make its pty look abandoned, so the whole look fails
    // instead.
    if (!named) return fail(fmt::format("pid {} holds a pty master this kernel does not name (no tty-index)", pid));
  }
  return out;
}

}  // namespace

namespace internal {

std::optional<Stat> parseStat(std::string_view stat) {
  // The command name stands in parentheses and may itself hold blanks or a ")", so fields are
  // counted from the last one.
  auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> f;
  std::string_view rest = stat.substr(close + 1);
  std::size_t i = 0;
  while (true) {
    i = rest.find_first_not_of(" \t\n\r\v\f", i);
    if (i == std::string_view::npos) break;
    auto e = rest.find_first_of(" \t\n\r\v\f", i);
    f.push_back(rest.substr(i, e == std::string_view::npos ? std::string_view::npos : e - i));
    if (e == std::string_view::npos) break;
    i = e;
  }
  // Counting starts after the name: f[0] is the state, f[1] the parent, f[4] the terminal device
  // and f[19] the start time in ticks.
  if (f.size() < 20 || f[0].empty()) return std::nullopt;
  auto ppid = number(f[1]);
  auto tty = number(f[4]);
  auto start = number(f[19]);
  if (!ppid || !tty || !start) return std::nullopt;
  return Stat{f[0][0], int(*ppid), *tty, *start};
}

bool idleStat(char state) { return state == 'S' || state == 'I' || state == 'T' || state == 't'; }

// The major number sits in bits 8 to 19, the minor in bits 0 to 7 and 20 to 31. Majors 136 to 143
// are pty slaves with 256 indices each: 34819 is major 136, minor 3, so pts/3, and 35077 is major
// 137, minor 5, so pts/261. A process without a terminal has 0 and gets -1.
int ptsIndex(int64_t dev) {
  auto d = uint64_t(dev) & 0xffffffffu;
  uint64_t major = (d >> 8) & 0xfff;
  uint64_t minor = (d & 0xff) | ((d >> 12) & 0xfff00);
  if (major < 136 || major > 143) return -1;
  return int((major - 136) * 256 + minor);
}

}  // namespace internal

Local::Local(std::string root) : root_(std::move(root)) {}

// Subtracts the first number of uptime from the present time. If the file does not read or parse,
// the result stays at the epoch.
Clock::time_point Local::boot() {
  Clock::time_point b{};
  if (auto up = read_file(root_ + "/uptime")) {
    std::string_view t = trim(*up);
    t = t.substr(0, t.find(' '));
    double secs = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), secs);
    if (ec == std::errc() && p != t.data())
      b = Clock::now() - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
  }
  return b;
}

kelm::Result<Machine> Local::Look() {
  Machine m;
  m.UID = int(::getuid());
  m.Name = [](int index) { return "pts/" + std::to_string(index); };
  m.At = Clock::now();
  Clock::time_point b = boot();
  {
    // Again reuses this boot time: two readings of the uptime can differ by
    // a tick and move a start time across a second.
    std::lock_guard lk(mu_);
    boot_ = b;
  }
  DIR* d = ::opendir(root_.c_str());
  if (!d) return fail(Error::sys(errno, "open " + root_));
  std::vector<int> pids;
  while (dirent* e = ::readdir(d))
    if (auto pid = pidName(e->d_name)) pids.push_back(*pid);
  ::closedir(d);
  for (int pid : pids) {
    if (auto p = readProc(root_, pid, b)) m.Procs.push_back(std::move(*p));
    // Asked even when the stat record did not read, since a missed master could turn a used pty
    // into a ghost.
    auto held = mastersOf(root_, pid);
    if (!held) return fail(held.error());
    m.Masters.insert(held->begin(), held->end());
  }
  return m;
}

std::map<int, Proc> Local::Again(const std::vector<int>& pids) {
  Clock::time_point b;
  {
    std::lock_guard lk(mu_);
    // Without an earlier look the boot time is worked out once and kept, so repeated calls give
    // the same start times.
    if (!boot_) boot_ = boot();
    b = *boot_;
  }
  std::map<int, Proc> out;
  for (int pid : pids)
    if (auto p = readProc(root_, pid, b)) out[pid] = std::move(*p);
  return out;
}

bool Local::Alive(int pid) {
  if (pid <= 0) return false;
  // Signal 0 only tests for existence. EPERM means the process is there but belongs to someone
  // else.
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  // A zombie has ended; it only waits for its parent to notice.
  auto stat = read_file(root_ + "/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  auto s = internal::parseStat(*stat);
  // A record that does not parse counts as alive, so Clean reports the pid as left rather than
  // gone.
  return !s || (s->state != 'Z' && s->state != 'X');
}

kelm::Result<> Local::Signal(int pid, bool hangup) {
  // A pid of 0 or less would reach a whole process group.
  if (pid <= 0) return fail(Error::sys(ESRCH));
  if (::kill(pid, hangup ? SIGHUP : SIGTERM) != 0) return fail(Error::sys(errno));
  return {};
}

void Local::Sleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

// A pid whose link cannot be read is absent from the map, and Scan then tries the tty's other
// processes.
std::optional<std::map<int, std::string>> Local::Cwds(const std::vector<int>& pids) {
  std::map<int, std::string> out;
  for (int pid : pids)
    if (auto dir = readLink(root_ + "/" + std::to_string(pid) + "/cwd")) out[pid] = *dir;
  return out;
}

}  // namespace kelm::ghost
