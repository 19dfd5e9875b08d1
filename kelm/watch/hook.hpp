#pragma once
// The hook intake: each coding agent's report of its life, as the machine's
// hook client posts it and the spool keeps it (one JSON value each), applied
// to the pane it runs in through the turn model.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/base/error.hpp"
#include "kelm/base/files.hpp"
#include "kelm/watch/extras.hpp"

namespace kelm::watch {

// The hook wire record, the body of POST /api/hook and a spool line.
struct Event {
  std::string kind, pane, socket, event;
  int64_t at = 0;
  Json data = Json::object();
  bool replay = false;
  bool background = false;
};
// One JSON value as an Event; a key of the wrong type fails.
Result<Event> decodeEvent(std::string_view body);

// The event's key with the other agents' names brought to Claude Code's.
std::string eventKey(const std::string& kind, const std::string& event);

struct paneState;
struct Timings;
class Discovery;
class Prompts;
class SavedPanes;
class Scheduler;
class Screens;
class SubagentModel;
class Transcripts;
class Turns;

// What the hook intake needs of the pane table. Called with its lock held,
// but backgroundPane, which reads Claude Code's files and takes the lock
// itself.
class HookPanes {
 public:
  virtual ~HookPanes() = default;
  virtual std::map<std::string, paneState>& table() = 0;
  virtual bool setState(paneState& ps, const std::string& state, const std::string& source, int64_t at) = 0;
  virtual void publish(paneState& ps) = 0;
  // A pane heard of before any round listed it: a round soon.
  virtual void listSoon() = 0;
  // The Claude Code pane that shows a background session; "" when none.
  virtual std::string backgroundPane(const std::string& sessionID, const std::string& configDir) = 0;
  virtual int64_t ms() const = 0;
};

// The hook events of every pane, live from the hook client or played back
// from its spool. It shares the pane table's lock (given); an event takes
// the lock itself, and the searches of Claude Code's files run without it.
class HookIntake {
 public:
  // The parts of the engine an event moves.
  struct Parts {
    Turns& turns;
    Prompts& prompts;
    SubagentModel& subagents;
    Screens& screens;
    Scheduler& sched;
    SavedPanes& saved;
    Transcripts& transcripts;
    Discovery& discovery;
  };
  struct Wiring {
    std::string socket;  // the server's socket; hooks of another server are not ours
    bool psmux = false;
    std::string claudeDir;  // the Claude Code folder known from the start
    std::string spoolDir, droppedFile;
    std::function<std::chrono::system_clock::time_point()> now;
    std::function<void(const std::string& line)> logf;
  };
  HookIntake(std::mutex& lock, HookPanes& panes, Parts parts, const Timings& timings, Wiring w);

  // One hook event for a pane.
  void take(const Event& e);
  // Claims the hook spool and plays its events back; how many were played.
  int replaySpool();
  // Claims the drop log and logs how many tool hooks it counted.
  int takeDropped();
  // With the lock held: the Claude Code folders the hooks have named, and
  // the one known from the start.
  std::vector<std::string> claudeDirs() const;

 private:
  // Claude Code's files searched for a subagent the pane does not know (true:
  // an adoption) or whose description it lacks (found is set when the files
  // told something); without the lock.
  bool subagentSearch(const std::string& pane, const std::string& agentID, const std::string& event,
                      const std::string& sessionID, std::optional<foundSubagent>& found);

  std::mutex& mu_;
  HookPanes& panes_;
  Parts p_;
  const Timings& t_;
  Wiring w_;
  std::set<std::string> claudeDirs_;
};

}  // namespace kelm::watch
