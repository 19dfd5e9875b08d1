#pragma once
// Subagents of every pane: the tool calls that announce them, the items
// clients see with their order and bounds, the trackers that give a silent
// one up for lost, and the recovery of one the hooks told too little of from
// Claude Code's own files.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kelm/base/files.hpp"
#include "kelm/watch/extras.hpp"
#include "kelm/watch/records.hpp"

namespace kelm::watch {

struct savedPane;

struct paneState;
struct Timings;
class Turns;

// A run tracker of one running subagent.
struct RunTracker {
  int64_t seen = 0;
  bool inTool = false;
  bool heard = false;
};

// A subagent start announced by a tool call and not yet matched.
struct spawn {
  std::string toolUseID, typ, desc, ref;
  int64_t at = 0;
};

// What the subagents of a pane keep: trackers of the running ones, the ids
// given up for lost, and the spawns not yet matched (oldest first).
struct PaneSubagents {
  std::map<std::string, RunTracker> running;
  std::set<std::string> lost;
  std::vector<spawn> spawns;
};

// Subagent items: bounded to 12 (running ones always kept), and in display
// order (running first, then by start, then by id).
void pruneSubItems(paneState& ps);
std::vector<SubagentItem> subItemsView(const paneState& ps);
// Takes the spawn a starting subagent matches; its description or "".
std::string takeSpawn(paneState& ps, const std::string& id, const std::string& type);

// The subagent model of every pane (the public counts and items are the
// pane's Subagents record; this keeps what makes them). Every operation runs with the pane
// table's lock held; reading Claude Code's files, which a search asks for,
// runs without it.
class SubagentModel {
 public:
  SubagentModel(const Timings& timings, Turns& turns);

  // A tool call that starts a subagent, or its result naming the subagent.
  void noteSpawn(paneState& ps, const std::string& event, const Json& data, int64_t now);
  // An item starts running, or ends in state ("done", "lost").
  void start(paneState& ps, const std::string& id, const std::string& type, int64_t now);
  void end(paneState& ps, const std::string& id, const std::string& state, int64_t now);
  // A hook of the subagent itself: it is alive, in a tool or out of one.
  void heard(paneState& ps, const std::string& agentID, const std::string& event, int64_t now);
  // Running subagents silent too long are lost; true when any was.
  bool age(paneState& ps, int64_t now);

  // What Claude Code's files should be searched for on a hook of a subagent
  // the pane (or its saved record) does not know, or knows no description
  // of; every id is searched for a few times at most.
  enum class Search { none, adopt, describe };
  Search wanted(const paneState* ps, const savedPane* saved, const std::string& agentID, const std::string& event);
  // What the search found: an adoption, or the description it lacked.
  void found(paneState& ps, const std::string& agentID, const std::string& hookType, const foundSubagent& found,
             bool adopt, int64_t now);

 private:
  void adopt(paneState& ps, const std::string& id, const std::string& hookType, const foundSubagent& found,
             int64_t now);

  const Timings& t_;
  Turns& turns_;
  std::set<std::string> adoptTried_;
  std::map<std::string, int> descTried_;
};

}  // namespace kelm::watch
