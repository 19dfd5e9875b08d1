#include "kelm/watch/turns.hpp"

#include "kelm/watch/scheduler.hpp"
#include "kelm/watch/watcher.hpp"

namespace kelm::watch {

namespace {
int64_t count(std::chrono::milliseconds d) { return d.count(); }
}  // namespace

Turns::Turns(std::mutex& lock, TurnPanes& panes, Scheduler& sched, const Timings& timings, std::shared_ptr<Sink> sink)
    : mu_(lock), panes_(panes), sched_(sched), t_(timings), sink_(std::move(sink)) {}

void Turns::leaveDelegated(paneState& ps, const std::string& source) {
  ps.heldDel.reset();
  ps.delegated = false;
  ps.quietSince = 0;
  ps.pub.source = source;
}

void Turns::start(paneState& ps, const std::string& source, int64_t at, bool fresh) {
  panes_.endPrompt(ps, "answered-desk");
  if (fresh) {
    ps.held.reset();
    ps.heldDel.reset();
  } else {
    release(ps);
  }
  ps.turnStart = at;
  ps.quietSince = 0;
  ps.pub.subagents.done = 0;
  std::erase_if(ps.pub.subagents.items, [](const SubagentItem& i) { return i.state != "running"; });
  ps.delegated = false;
  ps.delegatedSent = false;
  ps.turnLost = 0;
  panes_.setState(ps, "working", source, at);
}

void Turns::reopen(paneState& ps, const std::string& source, int64_t at) {
  if (!ps.held) return;
  HeldTurn h = *ps.held;
  ps.held.reset();
  ps.heldDel.reset();
  panes_.endPrompt(ps, "answered-desk");
  ps.turnStart = h.start;
  ps.quietSince = 0;
  ps.pub.subagents.done = h.sub.done;
  ps.turnLost = h.sub.lost;
  ps.delegated = false;
  ps.delegatedSent = h.delegatedSent;
  panes_.setState(ps, "working", source, at);
}

void Turns::delegate(paneState& ps, const std::string& source) {
  int64_t t = panes_.ms();
  panes_.endPrompt(ps, "answered-desk");
  ps.stoppedAt = t;
  ps.quietSince = 0;
  ps.delegated = true;
  panes_.setState(ps, "working", source, t);
  if (source == "replay") ps.delegatedSent = true;
  if (ps.delegatedSent || ps.heldDel) return;
  ps.heldDel = HeldDel{int(ps.running.size()), ps.turnStart ? t - ps.turnStart : 0, t};
  hold(ps);
}

void Turns::finish(paneState& ps, const std::string& result, const std::string& source) {
  int64_t t = panes_.ms();
  ps.heldDel.reset();
  panes_.endPrompt(ps, "answered-desk");
  ps.stoppedAt = t;
  ps.quietSince = 0;
  ps.delegated = false;
  if (ps.turnStart == 0 && (ps.pub.state == "done" || ps.pub.state == "error")) {
    // A second stop: no second notice.
    if (result == "error") panes_.setState(ps, result, source, t);
    return;
  }
  int64_t dur = 0;
  if (ps.turnStart != 0) {
    dur = t - ps.turnStart;
    ps.pub.lastTurnMs = dur;
  }
  int64_t start = ps.turnStart;
  ps.turnStart = 0;
  panes_.setState(ps, result, source, t);
  TurnSubagents sub{ps.pub.subagents.done, ps.turnLost};
  bool wasSent = ps.delegatedSent;
  ps.delegatedSent = false;
  ps.turnLost = 0;
  if (source == "timeout" || source == "interrupt" || source == "replay") {
    ps.held.reset();
    ps.heldDel.reset();
    return;
  }
  release(ps);
  int64_t min = (wasSent || sub.done > 0) ? count(t_.holdMinBusy) : 0;
  ps.held = HeldTurn{start, dur, result, sub, wasSent, t, min};
  hold(ps);
}

void Turns::release(paneState& ps) {
  auto held = std::move(ps.held);
  auto del = std::move(ps.heldDel);
  ps.held.reset();
  ps.heldDel.reset();
  if (del) ps.delegatedSent = true;
  if (!sink_ || (!held && !del)) return;
  Pane v = panes_.view(ps);
  if (del) sink_->TurnDelegated(v, del->running, del->turnMs);
  if (held && !(ps.gate && ps.gate->status == "open")) sink_->TurnDone(v, held->durMs, held->result, held->sub);
}

void Turns::hold(paneState& ps) {
  ps.holdQuiet = 0;
  sched_.cancel(ps.holdTimer);
  std::string id = ps.pub.id;
  uint64_t gen = ++ps.holdGen;
  ps.holdTimer = sched_.after(t_.holdCheck, [this, id, gen] { check(id, gen); });
}

void Turns::check(const std::string& pane, uint64_t gen) {
  // The pane if it still holds something; its timer is over otherwise. A
  // check of an earlier hold that was replaced meanwhile does nothing.
  auto holding = [&]() -> paneState* {
    auto* ps = panes_.find(pane);
    if (!ps || ps->holdGen != gen) return nullptr;
    if (ps->held || ps->heldDel) return ps;
    ps->holdTimer = 0;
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
  auto busy = panes_.screenBusy(pane, title, agent);
  std::lock_guard lk(mu_);
  auto* held = holding();
  if (!held) return;
  auto& ps = *held;
  int64_t t = panes_.ms();
  if (busy && *busy)
    ps.holdQuiet = 0;
  else if (ps.holdQuiet == 0)
    ps.holdQuiet = t;
  int64_t since = 0;
  if (ps.held) since = ps.held->at;
  if (ps.heldDel && (since == 0 || ps.heldDel->at < since)) since = ps.heldDel->at;
  int64_t age = t - since;
  int64_t min = count(t_.holdQuiet);
  if (ps.held && ps.held->min > min) min = ps.held->min;
  bool quiet = ps.holdQuiet != 0 && t - ps.holdQuiet >= count(t_.holdQuiet) && age >= min;
  if (age >= count(t_.holdLongest) || quiet) {
    release(ps);
    ps.holdTimer = 0;
    panes_.publish(ps);
    return;
  }
  ps.holdTimer = sched_.after(t_.holdCheck, [this, pane, gen] { check(pane, gen); });
}


}  // namespace kelm::watch
