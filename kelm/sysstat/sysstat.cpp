/*
 * Turns the text of Linux's /proc files into processor, load and memory figures for the machine
 * and for trees of processes. The parsers work on text alone and the readers feed them; a file
 * that cannot be read becomes empty text, which the parsers report as no value. Percent needs two
 * processor samples, the earlier one first. Measure walks a process tree through the Walk it is
 * given, and linuxWalk answers that walk from /proc.
 */
#include "kelm/sysstat/sysstat.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <deque>
#include <set>

#include "kelm/base/files.hpp"

namespace kelm::sysstat {
namespace {

// The kernel reports processor times in ticks of USER_HZ, 100 per second.
constexpr int64_t kTickNanos = 10'000'000;

// The views point into s, so the text must outlive them. A run of blanks counts as one separator,
// so no field is empty.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  const char* ws = " \t\n\r\v\f";
  std::size_t i = 0;
  while (true) {
    i = s.find_first_not_of(ws, i);
    if (i == std::string_view::npos) break;
    std::size_t e = s.find_first_of(ws, i);
    if (e == std::string_view::npos) e = s.size();
    out.push_back(s.substr(i, e - i));
    i = e;
  }
  return out;
}

// The whole field must be the number: "12kB", an empty field, a value too large for T, or a minus
// sign with an unsigned T gives no value.
template <typename T>
std::optional<T> number(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// What follows the command name of a /proc/<pid>/stat text, which may itself
// hold blanks and parentheses.
std::optional<std::vector<std::string_view>> afterName(std::string_view text) {
  // The last parenthesis ends the name: "42 (a) b) S 7" gives "S" and "7". Index 0 is thus the
  // state, 1 the parent, and 11 and 12 the user and system ticks.
  auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  return fields(text.substr(close + 1));
}

std::string pidPath(int pid, std::string_view rest) { return std::to_string(pid) + std::string(rest); }

}  // namespace

std::string read(std::string_view name) {
  auto text = read_file("/proc/" + std::string(name));
  return text ? std::move(*text) : std::string();
}

std::optional<CPUTimes> ParseStat(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto f = fields(text.substr(start, end - start));
    start = end + 1;
    // Matches the total line only; the lines of single processors start with "cpu0" and so on.
    if (f.size() < 5 || f[0] != "cpu") continue;
    std::vector<uint64_t> n;
    for (std::size_t i = 1; i < f.size(); ++i) {
      auto v = number<uint64_t>(f[i]);
      if (!v) return std::nullopt;
      n.push_back(*v);
    }
    // A line with fewer counters is padded with zeros, so the indexes up to 7 below exist. Busy
    // takes user, nice, system, irq, softirq and steal; idle takes idle and iowait. Later guest
    // counters are left out, as user and nice already include them.
    n.resize(std::max<std::size_t>(n.size(), 8), 0);
    return CPUTimes{{n[0], n[1], n[2], n[5], n[6], n[7]}, {n[3], n[4]}, false};
  }
  return std::nullopt;
}

std::optional<double> ParseLoadAvg(std::string_view text) {
  auto f = fields(text);
  if (f.empty()) return std::nullopt;
  return number<double>(f[0]);
}

std::pair<Memory, bool> ParseMemInfo(std::string_view text) {
  Memory m;
  bool total = false, avail = false;
  uint64_t swapFree = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    auto f = fields(line.substr(colon + 1));
    if (f.empty()) continue;
    auto v = number<uint64_t>(f[0]);
    if (!v) continue;
    uint64_t bytes = *v * 1024;
    if (key == "MemTotal") {
      m.Total = bytes;
      total = true;
    } else if (key == "MemAvailable") {
      m.Available = bytes;
      avail = true;
    } else if (key == "SwapTotal") {
      m.SwapTotal = bytes;
    } else if (key == "SwapFree") {
      swapFree = bytes;
    }
  }
  m.SwapUsed = swapFree < m.SwapTotal ? m.SwapTotal - swapFree : 0;
  // Lines that do not parse were skipped, so this flag tells whether the figures count. Missing
  // swap lines do not clear it.
  return {m, total && avail && m.Total != 0};
}

std::optional<int> ParsePPID(std::string_view text) {
  auto f = afterName(text);
  if (!f || f->size() < 2) return std::nullopt;
  return number<int>((*f)[1]);
}

std::optional<uint64_t> ParseStatm(std::string_view text) {
  auto f = fields(text);
  if (f.size() < 2) return std::nullopt;
  return number<uint64_t>(f[1]);
}

std::optional<uint64_t> ParseStatCPU(std::string_view text) {
  auto f = afterName(text);
  if (!f || f->size() <= 13) return std::nullopt;
  auto user = number<uint64_t>((*f)[11]);
  auto sys = number<uint64_t>((*f)[12]);
  if (!user || !sys) return std::nullopt;
  return *user + *sys;
}

std::optional<CPUTimes> ReadCPU() { return ParseStat(read("stat")); }
std::optional<double> ReadLoad() { return ParseLoadAvg(read("loadavg")); }
std::pair<Memory, bool> ReadMemory() { return ParseMemInfo(read("meminfo")); }

// Busy growth over total growth: busy up by 30 and idle by 70 gives 30.
std::optional<double> Percent(const CPUTimes& a, const CPUTimes& b) {
  if (a.Busy.size() != b.Busy.size() || a.Idle.size() != b.Idle.size() || b.Busy.empty()) return std::nullopt;
  auto sum = [&](const std::vector<uint64_t>& x, const std::vector<uint64_t>& y) -> std::optional<uint64_t> {
    uint64_t s = 0;
    for (std::size_t i = 0; i < y.size(); ++i) {
      if (b.Wrap32) {
        // The mask keeps the difference right across one wrap of a 32-bit counter: from 0xfffffff0
        // to 0x10 is 0x20, or 32 ticks.
        s += (y[i] - x[i]) & 0xffffffffULL;
      } else {
        if (y[i] < x[i]) return std::nullopt;
        s += y[i] - x[i];
      }
    }
    return s;
  };
  auto busy = sum(a.Busy, b.Busy);
  auto idle = sum(a.Idle, b.Idle);
  if (!busy || !idle || *busy + *idle == 0) return std::nullopt;
  return double(*busy) / double(*busy + *idle) * 100;
}

// Children are listed per thread, so the files of all threads are joined. An empty list also
// covers a process that is gone; no value means the process is there but has no such files, and
// the caller must scan instead.
std::optional<std::vector<int>> childrenFiles(int pid) {
  std::string task = "/proc/" + pidPath(pid, "/task");
  std::vector<std::string> files;
  if (DIR* d = ::opendir(task.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string path = task + "/" + std::string(name) + "/children";
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0) files.push_back(std::move(path));
    }
    ::closedir(d);
  }
  if (files.empty()) {
    struct stat st {};
    if (::stat(task.c_str(), &st) != 0) return std::vector<int>{};
    return std::nullopt;
  }
  std::vector<int> out;
  for (const auto& path : files) {
    auto text = read_file(path);
    if (!text) continue;
    for (auto f : fields(*text))
      if (auto v = number<int>(f)) out.push_back(*v);
  }
  return out;
}

std::map<int, std::vector<int>> scanParents() {
  std::vector<std::string> names;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d))
      if (number<int>(e->d_name)) names.emplace_back(e->d_name);
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::map<int, std::vector<int>> table;
  for (const auto& name : names) {
    // A process that ended since the listing reads as empty text and drops out here.
    auto ppid = ParsePPID(read(name + "/stat"));
    if (ppid) table[*ppid].push_back(*number<int>(name));
  }
  return table;
}

linuxWalk::linuxWalk(uint64_t page) : page_(page) {
  if (page_ == 0) {
    long p = ::sysconf(_SC_PAGESIZE);
    page_ = p > 0 ? uint64_t(p) : 4096;
  }
}

std::vector<int> linuxWalk::Children(int pid) {
  if (!table_) {
    if (auto kids = childrenFiles(pid)) return std::move(*kids);
    // Built once and kept, so later calls on this object see the processes as they were at this
    // scan.
    table_ = scanParents();
  }
  auto it = table_->find(pid);
  return it == table_->end() ? std::vector<int>{} : it->second;
}

std::optional<uint64_t> linuxWalk::RSS(int pid) {
  auto pages = ParseStatm(read(pidPath(pid, "/statm")));
  if (!pages) return std::nullopt;
  return *pages * page_;
}

std::optional<CPUTime> linuxWalk::CPU(int pid) {
  auto ticks = ParseStatCPU(read(pidPath(pid, "/stat")));
  if (!ticks) return std::nullopt;
  return CPUTime(int64_t(*ticks) * kTickNanos);
}

// Breadth first, with queued letting each process in once. Leaves are measured but not entered,
// even when they are also roots: if 10 has children 11 and 12, and 12 has 13, then root 10 with
// leaf 12 counts three processes.
Measured Measure(Walk& walk, const std::vector<int>& roots, const std::vector<int>& leaves) {
  std::set<int> leafSet, queued, given;
  std::deque<int> queue;
  for (int p : leaves)
    if (p > 0) leafSet.insert(p);
  auto enqueue = [&](int p) {
    if (p > 0 && queued.insert(p).second) queue.push_back(p);
  };
  for (int p : roots) enqueue(p);
  for (int p : leaves) enqueue(p);
  given = queued;

  auto* cpuWalk = dynamic_cast<CPUWalk*>(&walk);
  Measured m;
  if (cpuWalk) m.cpu.emplace();
  while (!queue.empty()) {
    int pid = queue.front();
    queue.pop_front();
    if (auto rss = walk.RSS(pid)) {
      m.bytes += *rss;
      if (cpuWalk)
        if (auto t = cpuWalk->CPU(pid)) (*m.cpu)[pid] = *t;
    } else if (given.contains(pid)) {
      // A process the caller named but that has no memory figure is not counted. One found as a
      // child still counts, without bytes, and its children are followed.
      continue;
    }
    ++m.count;
    if (leafSet.contains(pid)) continue;
    for (int child : walk.Children(pid)) enqueue(child);
  }
  return m;
}

}  // namespace kelm::sysstat
