#pragma once
// How busy the machine is and how much of it a set of process trees uses, read
// from /proc. Nothing here keeps state between calls or reports an error: a
// value that cannot be read or parsed is simply absent, and callers leave it
// out of what they publish.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelm::sysstat {

// Processor counters at one moment, in the kernel's clock ticks.
struct CPUTimes {
  std::vector<uint64_t> Busy;  // user, nice, system, irq, softirq, steal
  std::vector<uint64_t> Idle;  // idle, iowait
  bool Wrap32 = false;         // the counters wrap at 32 bits (never on Linux)
  bool operator==(const CPUTimes&) const = default;
};

// Memory and swap in bytes.
struct Memory {
  uint64_t Total = 0;
  uint64_t Available = 0;
  uint64_t SwapTotal = 0;
  uint64_t SwapUsed = 0;
  // Total minus Available; 0 when Available exceeds Total.
  uint64_t Used() const { return Available > Total ? 0 : Total - Available; }
  bool operator==(const Memory&) const = default;
};

// Processor time a process has used so far.
using CPUTime = std::chrono::nanoseconds;

// The view of the process tree Measure needs.
class Walk {
 public:
  virtual ~Walk() = default;
  virtual std::vector<int> Children(int pid) = 0;
  // Resident bytes; none when the process cannot be read.
  virtual std::optional<uint64_t> RSS(int pid) = 0;
};

// A Walk that also knows processor times; only from one does Measure collect them.
class CPUWalk : public Walk {
 public:
  virtual std::optional<CPUTime> CPU(int pid) = 0;
};

// The Linux walk. Made per measurement and dropped after it, so the parent
// table it may build is never older than one measurement. One task at a time.
class linuxWalk final : public CPUWalk {
 public:
  // page: the memory page size in bytes; 0 takes the system's.
  explicit linuxWalk(uint64_t page = 0);
  std::vector<int> Children(int pid) override;
  std::optional<uint64_t> RSS(int pid) override;
  std::optional<CPUTime> CPU(int pid) override;

 private:
  uint64_t page_;
  std::optional<std::map<int, std::vector<int>>> table_;
};

// The whole text of /proc/<name>; empty when it cannot be read.
std::string read(std::string_view name);

std::optional<CPUTimes> ReadCPU();
std::optional<double> ReadLoad();
// The reading and whether it was complete; the values found are kept either way.
std::pair<Memory, bool> ReadMemory();

// Child pids of a process from the kernel's per-thread children lists; none
// when the kernel keeps no such lists.
std::optional<std::vector<int>> childrenFiles(int pid);
// Parent pid to child pids, for every process.
std::map<int, std::vector<int>> scanParents();

// The parsers, over the texts of /proc/stat, /proc/loadavg, /proc/meminfo,
// /proc/<pid>/stat (parent and processor ticks) and /proc/<pid>/statm.
std::optional<CPUTimes> ParseStat(std::string_view text);
std::optional<double> ParseLoadAvg(std::string_view text);
std::pair<Memory, bool> ParseMemInfo(std::string_view text);
std::optional<int> ParsePPID(std::string_view text);
std::optional<uint64_t> ParseStatm(std::string_view text);
std::optional<uint64_t> ParseStatCPU(std::string_view text);

// Busy share of the processors between two readings, 0 to 100.
std::optional<double> Percent(const CPUTimes& a, const CPUTimes& b);

struct Measured {
  uint64_t bytes = 0;
  int count = 0;
  // Processor time per pid; present only when the walk was a CPUWalk.
  std::optional<std::map<int, CPUTime>> cpu;
};

// Resident bytes, process count and processor times of the roots with all
// their descendants and of the leaves without theirs. Pids of 0 or less are
// ignored; a given pid that cannot be read is left out with its tree.
Measured Measure(Walk& walk, const std::vector<int>& roots, const std::vector<int>& leaves);

}  // namespace kelm::sysstat
