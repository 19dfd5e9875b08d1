#pragma once
// The record the watch engine keeps per pane: the public fields, what hooks,
// screens and reports told of it, its turn and its holds, its subagents and
// the pieces of output still being read. The Watcher owns the table of them
// and its lock; the parts of the engine (turns, prompts, gates) change a
// pane's record only with that lock held.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/watch/extras.hpp"
#include "kelm/watch/gates.hpp"
#include "kelm/watch/records.hpp"
#include "kelm/watch/scheduler.hpp"

namespace kelm::watch {

// A state report as written, and the id it named (empty when none).
struct statusReport {
  Report report;
  std::string id;
};

// Finds escape sequences in a pane's output, kept across chunks so a
// sequence split over several output lines is still found.
struct oscScanner {
  enum State : uint8_t { ground, escape, inSeq, escInSeq } state = ground;
  std::string buf;
  bool over = false;
  struct Found {
    bool bell = false;
    std::vector<std::string> notifications;
    std::vector<statusReport> reports;
  };
  Found scan(std::string_view chunk);
};

// A run tracker of one running subagent.
struct RunTracker {
  int64_t seen = 0;
  bool inTool = false;
  bool heard = false;
};

struct HeldTurn {
  int64_t start = 0, durMs = 0;
  std::string result;
  TurnSubagents sub;
  bool delegatedSent = false;
  int64_t at = 0;
  int64_t min = 0;  // ms; 0 is none
};

struct HeldDel {
  int running = 0;
  int64_t turnMs = 0;
  int64_t at = 0;
};

// A subagent start announced by a tool call and not yet matched.
struct spawn {
  std::string toolUseID, typ, desc, ref;
  int64_t at = 0;
};

// The pending AskUserQuestion call of a pane.
struct AskCall {
  std::vector<AskQuestion> questions;
  int64_t at = 0;
};

// Everything kept per pane id. Times are Unix ms; 0 is unset.
struct paneState {
  Pane pub;  // the public fields; turn, prompt, phase and icon are made by the view
  std::shared_ptr<GateRef> gate;
  bool agentFromHook = false;
  int64_t liveHookAt = 0;
  std::string resumeID;
  std::string transcript, cwd;
  int64_t chatSince = 0;
  int64_t submitAt = 0;
  std::string cmdAgent;
  bool notified = false;
  bool listed = false;
  int64_t lastOutput = 0, pendingSince = 0, unsettled = 0, lastCapture = 0;
  Scheduler::TimerID timer = 0;
  uint64_t timerGen = 0;  // which arming of the capture timer is current
  int64_t turnStart = 0;
  int64_t stoppedAt = 0;
  int64_t stopAt = 0;
  int64_t quietSince = 0;
  std::map<std::string, RunTracker> running;
  std::set<std::string> lost;
  std::string tty;
  bool delegated = false, delegatedSent = false;
  int turnLost = 0;
  std::optional<HeldTurn> held;
  std::optional<HeldDel> heldDel;
  int64_t holdQuiet = 0;
  Scheduler::TimerID holdTimer = 0;
  uint64_t holdGen = 0;  // which chain of hold checks is current
  std::string prompt;  // id of the pane's current prompt in prompts
  std::string permTool, permSummary;
  int64_t permAt = 0, movedOn = 0;
  std::string lastDesk;  // the prompt that last ended "answered-desk"
  std::optional<AskCall> ask;
  bool reported = false;
  std::string reportCmd;
  oscScanner osc;
  std::vector<spawn> spawns;  // oldest first
  std::optional<teamArgs> targs;
  std::string argsKey;
  int64_t argsAt = 0;
};

}  // namespace kelm::watch
