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
#include "kelm/watch/prompts.hpp"
#include "kelm/watch/records.hpp"
#include "kelm/watch/scheduler.hpp"
#include "kelm/watch/screens.hpp"
#include "kelm/watch/subagents.hpp"
#include "kelm/watch/teams.hpp"
#include "kelm/watch/transcripts.hpp"
#include "kelm/watch/turns.hpp"

namespace kelm::watch {

// Everything kept per pane id: who the pane is and what its hooks and
// reports said, then what each part of the engine keeps of it. Times are
// Unix ms; 0 is unset.
struct paneState {
  Pane pub;  // the public fields; turn, prompt, phase and icon are made by the view
  std::string tty;
  std::string cmdAgent;
  std::string resumeID;
  bool agentFromHook = false;
  int64_t liveHookAt = 0;
  bool notified = false;
  bool listed = false;
  bool reported = false;
  std::string reportCmd;
  bool reportListed = false;  // a listing taken after the report named reportCmd

  PaneTurn turn;
  PanePrompt prompt;
  std::shared_ptr<GateRef> gate;
  PaneSubagents subs;
  PaneScreen screen;
  PaneChat chat;
  PaneTeam team;
};

}  // namespace kelm::watch
