// Turns of a pane and the notices held back until its screen goes quiet:
// agents often report a stop and carry on, and a phone should buzz once.
#include "kelm/watch/watcher.hpp"

namespace kelm::watch {

namespace {
int64_t count(std::chrono::milliseconds d) { return d.count(); }
}  // namespace

void Watcher::leaveDelegatedLocked(paneState& ps, const std::string& source) {
  ps.heldDel.reset();
  ps.delegated = false;
  ps.quietSince = 0;
  ps.pub.source = source;
}

void Watcher::startTurnLocked(paneState& ps, const std::string& source, int64_t at, bool fresh) {
  endPromptLocked(ps, "answered-desk");
  if (fresh) {
    ps.held.reset();
    ps.heldDel.reset();
  } else {
    releaseHeldLocked(ps);
  }
  ps.turnStart = at;
  ps.quietSince = 0;
  ps.pub.subagents.done = 0;
  std::erase_if(ps.pub.subagents.items, [](const SubagentItem& i) { return i.state != "running"; });
  ps.delegated = false;
  ps.delegatedSent = false;
  ps.turnLost = 0;
  setState(ps, "working", source, at);
}

void Watcher::reopenTurnLocked(paneState& ps, const std::string& source, int64_t at) {
  if (!ps.held) return;
  HeldTurn h = *ps.held;
  ps.held.reset();
  ps.heldDel.reset();
  endPromptLocked(ps, "answered-desk");
  ps.turnStart = h.start;
  ps.quietSince = 0;
  ps.pub.subagents.done = h.sub.done;
  ps.turnLost = h.sub.lost;
  ps.delegated = false;
  ps.delegatedSent = h.delegatedSent;
  setState(ps, "working", source, at);
}

void Watcher::delegateTurnLocked(paneState& ps, const std::string& source) {
  int64_t t = ms();
  endPromptLocked(ps, "answered-desk");
  ps.stoppedAt = t;
  ps.quietSince = 0;
  ps.delegated = true;
  setState(ps, "working", source, t);
  if (source == "replay") ps.delegatedSent = true;
  if (ps.delegatedSent || ps.heldDel) return;
  ps.heldDel = HeldDel{int(ps.running.size()), ps.turnStart ? t - ps.turnStart : 0, t};
  holdLocked(ps);
}

void Watcher::finishTurnLocked(paneState& ps, const std::string& result, const std::string& source) {
  int64_t t = ms();
  ps.heldDel.reset();
  endPromptLocked(ps, "answered-desk");
  ps.stoppedAt = t;
  ps.quietSince = 0;
  ps.delegated = false;
  if (ps.turnStart == 0 && (ps.pub.state == "done" || ps.pub.state == "error")) {
    // A second stop: no second notice.
    if (result == "error") setState(ps, result, source, t);
    return;
  }
  int64_t dur = 0;
  if (ps.turnStart != 0) {
    dur = t - ps.turnStart;
    ps.pub.lastTurnMs = dur;
  }
  int64_t start = ps.turnStart;
  ps.turnStart = 0;
  setState(ps, result, source, t);
  TurnSubagents sub{ps.pub.subagents.done, ps.turnLost};
  bool wasSent = ps.delegatedSent;
  ps.delegatedSent = false;
  ps.turnLost = 0;
  if (source == "timeout" || source == "interrupt" || source == "replay") {
    ps.held.reset();
    ps.heldDel.reset();
    return;
  }
  releaseHeldLocked(ps);
  int64_t min = (wasSent || sub.done > 0) ? count(opts_.timings.holdMinBusy) : 0;
  ps.held = HeldTurn{start, dur, result, sub, wasSent, t, min};
  holdLocked(ps);
}

void Watcher::releaseHeldLocked(paneState& ps) {
  auto held = std::move(ps.held);
  auto del = std::move(ps.heldDel);
  ps.held.reset();
  ps.heldDel.reset();
  if (del) ps.delegatedSent = true;
  if (!opts_.sink || (!held && !del)) return;
  Pane v = view(ps, ms());
  if (del) opts_.sink->TurnDelegated(v, del->running, del->turnMs);
  if (held && !(ps.gate && ps.gate->status == "open")) opts_.sink->TurnDone(v, held->durMs, held->result, held->sub);
}

void Watcher::holdLocked(paneState& ps) {
  ps.holdQuiet = 0;
  sched_->cancel(ps.holdTimer);
  std::string id = ps.pub.id;
  uint64_t gen = ++ps.holdGen;
  ps.holdTimer = sched_->after(opts_.timings.holdCheck, [this, id, gen] { holdTick(id, gen); });
}

void Watcher::holdTick(const std::string& pane, uint64_t gen) {
  // The pane if it still holds something; its timer is over otherwise. A
  // check of an earlier hold that was replaced meanwhile does nothing.
  auto holding = [&]() -> paneState* {
    auto it = panes_.find(pane);
    if (it == panes_.end() || it->second.holdGen != gen) return nullptr;
    if (it->second.held || it->second.heldDel) return &it->second;
    it->second.holdTimer = 0;
    return nullptr;
  };
  std::string title, agent;
  {
    std::lock_guard lk(mu_);
    auto* ps = holding();
    if (!ps) return;
    title = ps->pub.title;
    agent = ps->pub.agent;
  }
  auto busy = screenBusy(pane, title, agent);
  std::lock_guard lk(mu_);
  auto* held = holding();
  if (!held) return;
  auto& ps = *held;
  int64_t t = ms();
  if (busy && *busy)
    ps.holdQuiet = 0;
  else if (ps.holdQuiet == 0)
    ps.holdQuiet = t;
  int64_t since = 0;
  if (ps.held) since = ps.held->at;
  if (ps.heldDel && (since == 0 || ps.heldDel->at < since)) since = ps.heldDel->at;
  int64_t age = t - since;
  int64_t min = count(opts_.timings.holdQuiet);
  if (ps.held && ps.held->min > min) min = ps.held->min;
  bool quiet = ps.holdQuiet != 0 && t - ps.holdQuiet >= count(opts_.timings.holdQuiet) && age >= min;
  if (age >= count(opts_.timings.holdLongest) || quiet) {
    releaseHeldLocked(ps);
    ps.holdTimer = 0;
    publishLocked(ps);
    return;
  }
  ps.holdTimer = sched_->after(opts_.timings.holdCheck, [this, pane, gen] { holdTick(pane, gen); });
}

void Watcher::subagentSeenLocked(paneState& ps, const std::string& agentID, const std::string& event) {
  auto it = ps.running.find(agentID);
  if (it == ps.running.end()) {
    if (!ps.lost.erase(agentID)) return;
    // Given up too early: it is back.
    if (ps.pub.subagents.lost > 0) --ps.pub.subagents.lost;
    if (ps.turnLost > 0) --ps.turnLost;
    for (auto& item : ps.pub.subagents.items)
      if (item.id == agentID) {
        item.state = "running";
        item.endedAt.reset();
      }
    it = ps.running.emplace(agentID, RunTracker{0, false, true}).first;
  }
  it->second.seen = ms();
  it->second.heard = true;
  if (event == "PreToolUse" || event == "PermissionRequest") it->second.inTool = true;
  if (event == "PostToolUse" || event == "PostToolUseFailure") it->second.inTool = false;
}

bool Watcher::ageSubagentsLocked(paneState& ps, int64_t now) {
  if (ps.running.empty()) return false;
  if (ps.pub.state == "waiting") {
    for (auto& [_, r] : ps.running) r.seen = now;
    return false;
  }
  bool any = false;
  for (auto it = ps.running.begin(); it != ps.running.end();) {
    const auto& r = it->second;
    int64_t limit = count(r.inTool ? opts_.timings.lostInTool : opts_.timings.lostIdle);
    if (!r.heard || now - r.seen < limit) {
      ++it;
      continue;
    }
    subEndLocked(ps, it->first, "lost", now);
    if (ps.lost.size() < 256) ps.lost.insert(it->first);
    ++ps.pub.subagents.lost;
    ++ps.turnLost;
    it = ps.running.erase(it);
    any = true;
  }
  if (!any) return false;
  ps.pub.subagents.running = int(ps.running.size());
  if (ps.running.empty() && ps.delegated) finishTurnLocked(ps, "done", "timeout");
  return true;
}

void Watcher::tick() {
  std::lock_guard lk(mu_);
  int64_t t = ms();
  if (lastTick_ != 0 && t - lastTick_ > count(opts_.timings.pauseGap)) {
    // The machine slept: the pause does not count against the subagents.
    int64_t gap = t - lastTick_;
    for (auto& [_, ps] : panes_)
      for (auto& [__, r] : ps.running) r.seen += gap;
  }
  lastTick_ = t;
  for (auto& [_, ps] : panes_)
    if (ageSubagentsLocked(ps, t)) publishLocked(ps);
  tickScreensLocked(t);
}

}  // namespace kelm::watch
