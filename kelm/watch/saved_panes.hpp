#pragma once
// The pane file: what the watch engine keeps of its panes across a restart
// of the agent. Written when a pane changed (a burst of changes makes one
// write every 2 s at most) and on a stop; read at the start, when each saved
// pane waits for the listed pane it fits, or the hook that names its session.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "kelm/base/clock.hpp"
#include "kelm/watch/extras.hpp"

namespace kelm::watch {

// The saved pane file's records.
struct savedRun {
  int64_t seen = 0;
  bool inTool = false, heard = false;
};
struct savedSpawn {
  std::string toolUseId, type, desc, ref;
  int64_t at = 0;
};
struct savedPane {
  std::string id, tty, command, agent;
  bool fromHook = false;
  std::string resumeId, state;
  int64_t since = 0;
  std::string source;
  int64_t turnStart = 0, lastTurnMs = 0;
  bool delegated = false, delegatedSent = false;
  int turnLost = 0, done = 0, lost = 0;
  std::vector<SubagentItem> items;
  std::map<std::string, savedRun> running;
  std::vector<std::string> lostIds;
  std::vector<savedSpawn> spawns;
  std::vector<Teammate> teammates;
};
void to_json(Json& j, const savedPane& v);
// A saved pane as written; a key of the wrong type fails.
Result<savedPane> savedPaneOf(const Json& j);
// watch/panes-<12 hex>.json under home; empty without a socket.
std::string StatePath(const std::string& home, const std::string& socket);
Result<> writeAtomic(const std::string& path, std::string_view data);

struct paneState;
struct paneRow;
struct Timings;

// The saved records of the listed panes and of the saved panes not yet
// matched, by id.
std::vector<savedPane> savedPanesOf(const std::map<std::string, paneState>& panes,
                                    const std::map<std::string, savedPane>& waiting);
// Whether a saved pane fits the listed one.
bool keepRestore(const savedPane& s, const std::optional<std::chrono::system_clock::time_point>& start,
                 int64_t savedAt, const paneRow& row);

// It shares the pane table's lock (given) and reads the table; the file is
// written without the lock.
class SavedPanes {
 public:
  struct Wiring {
    std::string path;  // empty: nothing is saved or read
    std::string socket;
    std::shared_ptr<Clock> clock;
    std::function<int64_t()> ms;
  };
  SavedPanes(std::mutex& lock, const std::map<std::string, paneState>& panes, const Timings& timings, Wiring w);

  // Reads the file; at construction, before anything else runs.
  void load();
  // With the lock held: a pane changed, so a save follows.
  void changed();
  // With the lock held: the saved pane of the id, while it waits.
  const savedPane* waiting(const std::string& id) const;
  // With the lock held: a hook named a pane's session; the saved pane of it
  // comes back when it names the same one.
  void resumed(paneState& ps, const std::string& sessionID);
  // With the lock held: a round listed the pane; its saved pane comes back
  // when it fits (start: its program's start, when known).
  void listed(paneState& ps, const paneRow& row, const std::optional<std::chrono::system_clock::time_point>& start);
  // With the lock held: the first round's listing is done; the saved panes
  // still waiting belong to panes that are gone.
  void roundDone();
  // The saved record merged into the pane.
  void apply(paneState& ps, const savedPane& s) const;

  // Writes the file now if the panes changed since the last write, or
  // always (the agent's stop and handover).
  void flush(bool always);
  // Saves after changes until stop is asked, once more as it ends.
  void loop(std::stop_token stop);
  // How long ago the loaded file was written (ms).
  int64_t gap() const { return gap_; }
  // For the engine's own tests: the saved panes still waiting.
  std::map<std::string, savedPane>& waitingAll() { return waiting_; }

 private:
  std::mutex& mu_;
  const std::map<std::string, paneState>& panes_;
  const Timings& t_;
  Wiring w_;
  std::map<std::string, savedPane> waiting_;
  int64_t savedAt_ = 0, gap_ = 0;
  bool listed_ = false;
  bool dirty_ = false;
  std::condition_variable_any cv_;
  std::mutex writing_;  // one write at a time; taken before mu_
  std::string lastSaved_;
};

}  // namespace kelm::watch
