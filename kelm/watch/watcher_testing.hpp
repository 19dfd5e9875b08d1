#pragma once
// For the watch engine's own tests only: reaches the Watcher's pane table and
// the steps that run with its lock held, which no other package may call.

#include <map>
#include <string>

#include "kelm/watch/watcher.hpp"

namespace kelm::watch {

class WatcherTest {
 public:
  static std::map<std::string, paneState>& panes(Watcher& w) { return w.panes_; }
  // A chunk of a pane's output, as the control-mode client hands it on.
  static void output(Watcher& w, const std::string& pane, std::string_view bytes) { w.screens_->output(pane, bytes); }
  static std::map<std::string, savedPane>& restore(Watcher& w) { return w.saved_->waitingAll(); }
  // The save loop's flush: only what changed.
  static void flushChanged(Watcher& w) { w.saved_->flush(false); }
  static void applyRestore(Watcher& w, paneState& ps, const savedPane& s) { w.saved_->apply(ps, s); }
  static void noteSpawn(Watcher& w, paneState& ps, const std::string& event, const Json& data, int64_t now) {
    w.subagents_->noteSpawn(ps, event, data, now);
  }
  static void subStart(Watcher& w, paneState& ps, const std::string& id, const std::string& type, int64_t now) {
    w.subagents_->start(ps, id, type, now);
  }
};

}  // namespace kelm::watch
