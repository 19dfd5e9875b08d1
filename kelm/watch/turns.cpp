/*
 * Moves a pane's turn between working, delegated and finished, and decides when the Sink hears of
 * it. Delegating or finishing parks a notice in the pane's turn state and arms a timer; each timer
 * check looks at the screen and either sends what is parked or arms the next one. A turn that
 * carries on meanwhile takes its notice back before it is sent. A generation number in the pane
 * ties each check to the hold that started it, because checks give up the lock while they look at
 * the screen.
 */
#include "kelm/watch/turns.hpp"

#include "kelm/watch/pane_state.hpp"
#include "kelm/watch/scheduler.hpp"
#include "kelm/watch/sink.hpp"
#include "kelm/watch/timings.hpp"

namespace kelm::watch {

namespace {
int64_t count(std::chrono::milliseconds d) { return d.count(); }
}  // namespace

// Only the sink is shared in ownership, and it may be null. The lock, pane table, scheduler and
// timings are kept by reference and must outlive this object.
Turns::Turns(std::mutex& lock, TurnPanes& panes, Scheduler& sched, const Timings& timings, std::shared_ptr<Sink> sink)
    : mu_(lock), panes_(panes), sched_(sched), t_(timings), sink_(std::move(sink)) {}

// Drops an unsent delegation notice. The timer is left alone: its next check ends the chain if no
// finished turn is held either.
void Turns::leaveDelegated(paneState& ps, const std::string& source) {
  ps.turn.heldDel.reset();
  ps.turn.delegated = false;
  ps.turn.quietSince = 0;
  ps.pub.source = source;
}

void Turns::start(paneState& ps, const std::string& source, int64_t at, bool fresh) {
  panes_.endPrompt(ps, "answered-desk");
  if (fresh) {
    ps.turn.held.reset();
    ps.turn.heldDel.reset();
  } else {
    release(ps);
  }
  ps.turn.start = at;
  ps.turn.quietSince = 0;
  ps.pub.subagents.done = 0;
  // Subagents still running carry over into the new turn; the others belong to the old one.
  std::erase_if(ps.pub.subagents.items, [](const SubagentItem& i) { return i.state != "running"; });
  ps.turn.delegated = false;
  // Has to follow release(), which sets this flag when it sends a held delegation.
  ps.turn.delegatedSent = false;
  ps.turn.lost = 0;
  panes_.setState(ps, "working", source, at);
}

void Turns::reopen(paneState& ps, const std::string& source, int64_t at) {
  if (!ps.turn.held) return;
  // Copied because the reset below destroys the original. finish() cleared start, lost and
  // delegatedSent, and this copy is where they come back from. A turn started at 1000, stopped at
  // 61000, reopened and stopped again at 91000 thus lasts 90000 ms.
  HeldTurn h = *ps.turn.held;
  ps.turn.held.reset();
  ps.turn.heldDel.reset();
  panes_.endPrompt(ps, "answered-desk");
  ps.turn.start = h.start;
  ps.turn.quietSince = 0;
  ps.pub.subagents.done = h.sub.done;
  ps.turn.lost = h.sub.lost;
  ps.turn.delegated = false;
  ps.turn.delegatedSent = h.delegatedSent;
  panes_.setState(ps, "working", source, at);
}

void Turns::delegate(paneState& ps, const std::string& source) {
  int64_t t = panes_.ms();
  panes_.endPrompt(ps, "answered-desk");
  ps.turn.stoppedAt = t;
  ps.turn.quietSince = 0;
  ps.turn.delegated = true;
  panes_.setState(ps, "working", source, t);
  if (source == "replay") ps.turn.delegatedSent = true;
  // At most one delegation notice is sent per turn. One already waiting keeps its first time and
  // count, so repeated stops do not prolong the hold.
  if (ps.turn.delegatedSent || ps.turn.heldDel) return;
  // start stays set, so the duration finish() works out later includes the subagents' time.
  ps.turn.heldDel = HeldDel{int(ps.subs.running.size()), ps.turn.start ? t - ps.turn.start : 0, t};
  hold(ps);
}

void Turns::finish(paneState& ps, const std::string& result, const std::string& source) {
  int64_t t = panes_.ms();
  // Dropped before release() below, so a turn that ends while its delegation still waits gives
  // only the finished notice.
  ps.turn.heldDel.reset();
  panes_.endPrompt(ps, "answered-desk");
  ps.turn.stoppedAt = t;
  ps.turn.quietSince = 0;
  ps.turn.delegated = false;
  // An error still replaces the shown state, but a notice already held keeps its first result.
  if (ps.turn.start == 0 && (ps.pub.state == "done" || ps.pub.state == "error")) {
    // A second stop: no second notice.
    if (result == "error") panes_.setState(ps, result, source, t);
    return;
  }
  int64_t dur = 0;
  if (ps.turn.start != 0) {
    dur = t - ps.turn.start;
    ps.pub.lastTurnMs = dur;
  }
  int64_t start = ps.turn.start;
  ps.turn.start = 0;
  panes_.setState(ps, result, source, t);
  TurnSubagents sub{ps.pub.subagents.done, ps.turn.lost};
  bool wasSent = ps.turn.delegatedSent;
  ps.turn.delegatedSent = false;
  ps.turn.lost = 0;
  // These ends send no notice, and one still held from an earlier turn is dropped with them.
  if (source == "timeout" || source == "interrupt" || source == "replay") {
    ps.turn.held.reset();
    ps.turn.heldDel.reset();
    return;
  }
  release(ps);
  int64_t min = (wasSent || sub.done > 0) ? count(t_.holdMinBusy) : 0;
  ps.turn.held = HeldTurn{start, dur, result, sub, wasSent, t, min};
  hold(ps);
}

void Turns::release(paneState& ps) {
  // A moved-from optional still counts as holding a value, hence the explicit resets below.
  auto held = std::move(ps.turn.held);
  auto del = std::move(ps.turn.heldDel);
  ps.turn.held.reset();
  ps.turn.heldDel.reset();
  if (del) ps.turn.delegatedSent = true;
  if (!sink_ || (!held && !del)) return;
  Pane v = panes_.view(ps);
  if (del) sink_->TurnDelegated(v, del->running, del->turnMs);
  // With the gate open the finished notice is dropped, not put off: held is already cleared.
  if (held && !(ps.gate && ps.gate->status == "open")) sink_->TurnDone(v, held->durMs, held->result, held->sub);
}

void Turns::hold(paneState& ps) {
  ps.turn.holdQuiet = 0;
  sched_.cancel(ps.turn.holdTimer);
  std::string id = ps.pub.id;
  // Cancelling cannot stop a check that is already looking at the screen; the new number makes it
  // give up when it has the lock again.
  uint64_t gen = ++ps.turn.holdGen;
  ps.turn.holdTimer = sched_.after(t_.holdCheck, [this, id, gen] { check(id, gen); });
}

void Turns::check(const std::string& pane, uint64_t gen) {
  // The pane if it still holds something; its timer is over otherwise. A
  // check of an earlier hold that was replaced meanwhile does nothing.
  auto holding = [&]() -> paneState* {
    auto* ps = panes_.find(pane);
    if (!ps || ps->turn.holdGen != gen) return nullptr;
    if (ps->turn.held || ps->turn.heldDel) return ps;
    ps->turn.holdTimer = 0;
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
  // The pane may vanish or change its hold during this call, so holding() is asked again and no
  // pointer is kept across it.
  auto busy = panes_.screenBusy(pane, title, agent);
  std::lock_guard lk(mu_);
  auto* held = holding();
  if (!held) return;
  auto& ps = *held;
  int64_t t = panes_.ms();
  // No answer about the screen counts as quiet, so it cannot keep a notice back.
  if (busy && *busy)
    ps.turn.holdQuiet = 0;
  else if (ps.turn.holdQuiet == 0)
    ps.turn.holdQuiet = t;
  int64_t since = 0;
  if (ps.turn.held) since = ps.turn.held->at;
  if (ps.turn.heldDel && (since == 0 || ps.turn.heldDel->at < since)) since = ps.turn.heldDel->at;
  int64_t age = t - since;
  int64_t min = count(t_.holdQuiet);
  if (ps.turn.held && ps.turn.held->min > min) min = ps.turn.held->min;
  // With the default timings, a screen quiet from the first check at 250 ms releases at about 1750
  // ms, or at about 3000 ms when the turn's min is 3000. A screen that stays busy is cut short by
  // holdLongest.
  bool quiet = ps.turn.holdQuiet != 0 && t - ps.turn.holdQuiet >= count(t_.holdQuiet) && age >= min;
  if (age >= count(t_.holdLongest) || quiet) {
    release(ps);
    ps.turn.holdTimer = 0;
    panes_.publish(ps);
    return;
  }
  // Keeps the same gen and leaves holdQuiet alone; calling hold() here would restart the quiet
  // time at every check.
  ps.turn.holdTimer = sched_.after(t_.holdCheck, [this, pane, gen] { check(pane, gen); });
}


}  // namespace kelm::watch
