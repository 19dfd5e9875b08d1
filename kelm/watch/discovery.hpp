#pragma once
// Discovery reads the multiplexer's pane list: one row per pane, the
// sessions to watch, and what a pane's command says of the agent in it.
// Each round brings the pane table in line with the listing.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/mux/ctx.hpp"
#include "kelm/mux/listing.hpp"
#include "kelm/mux/runner.hpp"
#include "kelm/watch/extras.hpp"
#include "kelm/watch/records.hpp"

namespace kelm::watch {

// One listed pane.
struct paneRow {
  std::string id, session, group;
  int window = 0, pane = 0;
  std::string command, wname, tty, title, orch;
};
// The pane list's format: ten fields joined by "|~|".
extern const char* const kPaneFormat;
std::vector<paneRow> parsePanes(std::string_view out);
std::vector<std::string> watchTargets(std::string_view out);
std::optional<Orch> parseOrch(std::string_view field);
std::string AgentFor(std::string_view command);
bool isShell(std::string_view command);

struct paneState;
struct Timings;
class GateTable;
class Prompts;
class SavedPanes;
class Scheduler;
class Screens;
class SubagentModel;
class TeamModel;

// What one round of discovery reads without the pane table's lock.
struct roundFacts {
  std::map<std::string, std::optional<Orch>> orch;
  std::map<std::string, std::optional<teamArgs>> args;  // panes whose command line was read
  std::map<std::string, std::optional<std::chrono::system_clock::time_point>> starts;
  std::map<std::string, TeamConfig> teams;
  bool teamsRead = false;
};

// Whether the pane's command line must be read now (ps may be null).
bool needArgs(const paneState* ps, const std::string& command, const std::string& tty, int64_t now);

// What discovery needs of the pane table. Every call is made with its lock
// held.
class DiscoveryPanes {
 public:
  virtual ~DiscoveryPanes() = default;
  virtual std::map<std::string, paneState>& table() = 0;
  virtual Pane view(const paneState& ps, int64_t now) = 0;
  virtual void publish(paneState& ps) = 0;
  virtual bool setState(paneState& ps, const std::string& state, const std::string& source, int64_t at) = 0;
  // The Claude Code folders known so far.
  virtual std::vector<std::string> claudeDirs() = 0;
  virtual int64_t ms() const = 0;
};

// The rounds of pane discovery. It shares the pane table's lock (given);
// listing, reading command lines and teams' files run without it.
class Discovery {
 public:
  // The parts of the engine a round's merge moves with the pane.
  struct Parts {
    Prompts& prompts;
    SubagentModel& subagents;
    GateTable& gates;
    SavedPanes& saved;
    TeamModel& teams;
    Scheduler& sched;
    Screens& screens;
  };
  struct Wiring {
    std::shared_ptr<mux::Runner> tmux;
    // The agent's shared pane listing; unset: each round lists through tmux.
    mux::SharedPanes panes;
    bool psmux = false;
    // A terminal's foreground command line, and the start of its first process.
    std::function<std::vector<std::string>(const std::string& tty)> args;
    std::function<std::optional<std::chrono::system_clock::time_point>(const std::string& tty)> procStart;
    std::function<bool(const std::string& run)> retired;
  };
  Discovery(std::mutex& lock, DiscoveryPanes& panes, Parts parts, const Timings& timings, Wiring w);

  // One round: the sessions control mode follows, or none when the round
  // could not list the panes or the sessions (keep following what is
  // followed). Takes the lock itself.
  std::optional<std::vector<std::string>> poll(const mux::Ctx& ctx);
  // The pane id a psmux hook names, made unique by the server behind
  // socket; none when that server is not known. Takes the lock itself.
  std::optional<std::string> psmuxPane(const std::string& socket, const std::string& pane);

 private:
  // Without the lock: what a round reads before its merge.
  roundFacts start(const std::vector<paneRow>& rows);
  // With the lock: one listed pane's facts of the round, and the round's end.
  void merge(paneState& ps, const paneRow& row, roundFacts& facts, int64_t now);
  void end(roundFacts& facts);

  std::mutex& mu_;
  // One round at a time: a listing taken before another round's must not
  // be merged after it, taking back what that round saw.
  std::mutex roundMu_;
  DiscoveryPanes& panes_;
  Parts p_;
  const Timings& t_;
  Wiring w_;
  std::map<std::string, std::string> psmuxServers_;  // psmux server pid to a session of it
};

}  // namespace kelm::watch
