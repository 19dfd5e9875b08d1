#pragma once
// Where the watch engine's selected changes go: the account's devices.

#include <string>
#include <vector>

#include "kelm/watch/records.hpp"

namespace kelm::watch {

// Where selected changes go to the account's devices. Called with the
// Watcher's mutex held: each operation returns at once and never calls back.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void PromptCleared(const Pane& view, const std::string& id, const std::string& reason) = 0;
  virtual void PromptOpened(const Pane& view, const Prompt& p) = 0;
  virtual void StateChanged(const std::vector<SessionSummary>& sessions, const Pane& view) = 0;
  virtual void TurnDelegated(const Pane& view, int running, int64_t turnMs) = 0;
  virtual void TurnDone(const Pane& view, int64_t durMs, const std::string& result, const TurnSubagents& sub) = 0;
};

}  // namespace kelm::watch
