#pragma once
// Ghost ptys: pseudo-terminals whose master nobody holds any more, with only
// idle shells of ours left on them. Each one is a pty no new terminal can
// have. Finding them is a pure judgement over one look at the machine;
// cleaning looks again just before each signal and never sends SIGKILL.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/base/error.hpp"
#include "kelm/base/files.hpp"

namespace kelm::ghost {

using Clock = std::chrono::system_clock;

// One process as seen on the machine.
struct Proc {
  int PID = 0;
  int PPID = 0;
  int UID = 0;
  int TTY = -1;                 // N of the controlling terminal pts/N, else -1
  Clock::time_point Started{};  // whole seconds
  bool Idle = false;            // sleeping, idle or stopped
  std::string Args;             // the command line, arguments separated by blanks
};

// One look at the machine.
struct Machine {
  std::vector<Proc> Procs;
  std::set<int> Masters;  // pty indices whose master a readable process holds
  int UID = 0;            // ours
  std::function<std::string(int index)> Name;
  Clock::time_point At{};
};

// The operations on the machine that finding and cleaning use.
class OS {
 public:
  virtual ~OS() = default;
  // Fresh records of the pids that still exist.
  virtual std::map<int, Proc> Again(const std::vector<int>& pids) = 0;
  virtual bool Alive(int pid) = 0;
  virtual kelm::Result<Machine> Look() = 0;
  // SIGHUP when hangup, else SIGTERM.
  virtual kelm::Result<> Signal(int pid, bool hangup) = 0;
  virtual void Sleep(std::chrono::milliseconds d) = 0;
  // Working folders by pid; none when this OS cannot tell them.
  virtual std::optional<std::map<int, std::string>> Cwds(const std::vector<int>& pids) {
    (void)pids;
    return std::nullopt;
  }
};

// One ghost tty.
struct Row {
  std::string TTY;
  int64_t Procs = 0;
  int64_t StartedAt = 0;  // Unix milliseconds of its oldest process
  int64_t AgeSec = 0;
  std::string Cwd;
  std::string Argv;
  std::vector<int> PIDs;  // oldest first
  // Not written: what cleaning checks again.
  int index = -1;
  std::vector<Proc> procs;
};

struct List {
  int64_t ScannedAt = 0;
  std::vector<Row> Rows;
  int64_t Shells = 0;
  int64_t Ptys = 0;
  int64_t Skipped = 0;
};

struct Outcome {
  std::string TTY;
  std::string State;  // "not-a-ghost", "would-clean", "changed", "cleaned", "left"
  std::vector<int> PIDs;
  std::vector<int> Left;
};

// What a cleaning did. (kelm::Result is the error-or-value template.)
struct Result {
  bool DryRun = false;
  std::vector<Outcome> TTYs;
  int64_t Freed = 0;
};

void to_json(Json& j, const Row& r);
void to_json(Json& j, const List& l);
void to_json(Json& j, const Outcome& o);
void to_json(Json& j, const Result& r);

// The ghosts of one look; fails when processes sit on ptys but no master at
// all could be seen, since then every pty would look abandoned.
kelm::Result<List> Find(const Machine& m);
// Look, Find, then the working folders of the ghosts' shells.
kelm::Result<List> Scan(OS& os);
// Ends the shells of the named ghost ttys (really), or tells what it would do.
kelm::Result<Result> Clean(OS& os, const std::vector<std::string>& ttys, bool really);

// The Linux side, reading /proc (root: another tree of the same shape, for tests).
class Local : public OS {
 public:
  explicit Local(std::string root = "/proc");
  std::map<int, Proc> Again(const std::vector<int>& pids) override;
  bool Alive(int pid) override;
  kelm::Result<Machine> Look() override;
  kelm::Result<> Signal(int pid, bool hangup) override;
  void Sleep(std::chrono::milliseconds d) override;
  std::optional<std::map<int, std::string>> Cwds(const std::vector<int>& pids) override;

 private:
  Clock::time_point boot();
  std::string root_;
  std::mutex mu_;
  std::optional<Clock::time_point> boot_;  // from the last look
};

// The last counts for the health snapshot, refreshed in the background.
class Cache : public std::enable_shared_from_this<Cache> {
 public:
  struct Counts {
    int64_t ptys = 0;
    int64_t shells = 0;
    int64_t at = 0;  // Unix milliseconds of the scan
    bool ok = false;
  };
  static std::shared_ptr<Cache> New(std::shared_ptr<OS> os, std::chrono::milliseconds every);

  // At once, from what is cached; starts a refresh when one is due.
  Counts Count();
  // A fresh list scanned elsewhere.
  void Put(const List& list);

 private:
  Cache(std::shared_ptr<OS> os, std::chrono::milliseconds every) : os_(std::move(os)), every_(every) {}
  void refresh();

  std::shared_ptr<OS> os_;
  std::chrono::milliseconds every_;
  std::mutex mu_;
  List list_;
  bool ok_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_;
  bool running_ = false;
};

namespace internal {

bool allGhost(const std::vector<Proc>& procs, int uid);
bool interactiveShell(std::string_view commandLine);
bool helper(std::string_view commandLine);
// Same pid, parent, tty, owner and start second for every recorded process.
bool same(const std::vector<Proc>& recorded, const std::map<int, Proc>& fresh);
// The stat fields we use; none when the record does not read.
struct Stat {
  char state = 0;
  int ppid = 0;
  int64_t ttyNr = 0;
  int64_t startTicks = 0;
};
std::optional<Stat> parseStat(std::string_view stat);
bool idleStat(char state);
int ptsIndex(int64_t dev);

}  // namespace internal

}  // namespace kelm::ghost
