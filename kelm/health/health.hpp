#pragma once
// The machine's state graded for the person watching it: memory and swap, the
// ptys in use, the memory of the agent and of the multiplexer server, and
// whether the multiplexer still answers. One overall level and at most one
// short note that says why. Nothing here fails outright.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/base/error.hpp"
#include "kelm/base/files.hpp"

namespace kelm::health {

// "ok", "warn", "critical"; empty when nothing could be graded.
using Level = std::string;
inline constexpr std::string_view kOK = "ok";
inline constexpr std::string_view kWarn = "warn";
inline constexpr std::string_view kCritical = "critical";

// Shares at which memory and swap become "warn" or "critical": available
// memory at or below AvailWarn/AvailCritical of the total, swap in use at or
// above SwapWarn/SwapCritical.
struct Thresholds {
  double AvailWarn = 0;
  double AvailCritical = 0;
  double SwapWarn = 0;
  double SwapCritical = 0;
};

// Whole mebibytes.
struct Memory {
  int64_t totalMb = 0;
  int64_t availableMb = 0;
  int64_t swapTotalMb = 0;
  int64_t swapUsedMb = 0;
  Level level;
  Json to_json() const;
};

struct Process {
  std::string name;  // "kelm" for the agent, "mux" for the multiplexer server
  int pid = 0;
  int64_t rssMb = 0;
  bool alive = false;  // the size could be read
  Json to_json() const;
};

struct Ptys {
  int64_t max = 0;
  int64_t used = 0;
  bool approx = false;  // an estimate; never on Linux
  bool full = false;    // no new pty can be opened right now
  Level level;
  std::optional<int64_t> ghosts;  // known only when a ghost count is registered and has one
  std::optional<int64_t> ghostShells;
  int64_t ghostsAt = 0;  // Unix milliseconds
  Json to_json() const;
  // One line for people: "3900 of 4096 ptys in use", or the pty famine.
  std::string Say() const;
};

struct Snapshot {
  int64_t at = 0;  // Unix milliseconds; 0 for a snapshot never taken
  Memory memory;
  std::vector<Process> procs;
  std::string mux;  // "ok", or "gone" when the multiplexer stopped answering
  std::optional<Ptys> ptys;
  Level level;
  std::string note;
  Json to_json() const;
};

// What the ghost cache knows: ghost ptys, ghost shells, when it counted them
// (Unix milliseconds), and whether it has a count at all.
struct GhostCounts {
  int64_t ptys = 0;
  int64_t shells = 0;
  int64_t at = 0;
  bool known = false;
};

// Hooks, set once before the first Take and only read afterwards.
// ptyCount reads the pty counts (readPtys unless replaced).
extern std::function<std::optional<Ptys>()> ptyCount;
// ptyProbe tries to open a pty and gives its failure (proc::PtyFree unless replaced).
extern std::function<Result<>()> ptyProbe;
// GhostCount gives the ghost cache's counts and must answer at once. Unset
// until the process registers a ghost cache; unset, no ghost counts are shown.
extern std::function<GhostCounts()> GhostCount;

// A snapshot of now. Pids of 0 or less leave that process out; alive, when
// given and answering false, marks the multiplexer gone.
Snapshot Take(int agentPid, int muxPid, const std::function<bool()>& alive, const Thresholds& t);

// The pty part alone; none when the counts cannot be read.
std::optional<Ptys> ReadPtys();

// The pieces of Take, for its callers' tests and for kelm's own commands.
std::optional<Ptys> takePtys();
std::optional<Ptys> readPtys();
// The higher of two levels; the first when both rank the same.
Level higher(std::string_view a, std::string_view b);
struct Graded {
  Level level;
  std::string note;
};
Graded grade(const Memory& m, const Thresholds& t);
// Take after its readings: graded memory and ptys, the processes, the
// multiplexer's answer.
Snapshot assemble(int64_t at, Memory m, std::optional<Ptys> ptys, std::vector<Process> procs, bool muxAlive,
                  const Thresholds& t);
std::optional<int64_t> readInt(const std::string& path);
Memory readMemory();
Process process(std::string name, int pid);
// The program's standard output, or empty when it did not end within 2 s.
std::string run(const std::vector<std::string>& argv);
// Mebibytes from `ps -o rss=` output; -1 when it does not read.
int64_t parsePS(std::string_view text);

}  // namespace kelm::health
