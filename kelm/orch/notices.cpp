// Turn ends without a done report, here and on other machines, recorded as
// events for the mail loop to carry.

#include <algorithm>

#include "kelm/base/format.hpp"
#include "kelm/orch/mail.hpp"
#include "kelm/orch/remotecall.hpp"
#include "kelm/orch/runs.hpp"

namespace kelm::orch {

namespace {

// An idle state counts as a turn end only when its source is an interrupt; done and error count
// whatever the source.
bool turnEnd(const std::string& state, const std::string& source) {
  return state == "done" || state == "error" || (state == "idle" && source == "interrupt");
}

// A turn is identified by its worker and its since stamp, so a later turn of the same worker is
// not taken for a duplicate.
bool hasIdle(const std::vector<Event>& evs, const std::string& from, int64_t since) {
  return std::any_of(evs.begin(), evs.end(),
                     [&](const Event& e) { return e.kind == "idle" && e.from == from && e.since == since; });
}

}  // namespace

// Each check drops a worker whose stopped turn needs no notice; what is left becomes one idle
// event addressed to the nearest parent.
void Adopter::noticeTurnEnds(const mux::Ctx& ctx, const MailPanes& panes) {
  if (!o_.State) return;
  MailState& ms = *mail_;
  ParentOf up = parentOf(panes);
  for (const auto& [id, p] : panes) {
    if (p.Role != "worker" || p.Done == "1" || p.Parent.find('/') != std::string::npos) continue;
    auto [state, since] = o_.State(id);
    std::string source = o_.Source ? o_.Source(id) : std::string();
    if (!turnEnd(state, source)) continue;
    if (auto seen = ms.turnSeen.find(id); seen != ms.turnSeen.end() && seen->second >= since) continue;
    // This comes before the turn is marked as seen, so one that is too fresh is looked at again:
    // with since 10000 and now 12000 it waits, and from 13000 it goes on.
    if (Now() - since < 3000) continue;  // let the state settle
    // Marked ahead of the checks below, so a turn they drop stays dropped until State gives a
    // larger since.
    ms.turnSeen[id] = since;
    // A worker ends its turn after kelm gate ask, as the gate tells it to:
    // it waits for the person, and the gate is its notice.
    if (o_.GateOpen && o_.GateOpen(id)) continue;
    // A state older than the last send belongs to the work before it, not to what was just sent.
    if (p.Sent > 0 && since < p.Sent) continue;
    if (p.Adopted && p.Sent == 0) continue;
    if (since < ms.horizon()) continue;
    // A worker with unfinished workers of its own has stopped to wait for them.
    bool waitsForOwn = std::any_of(panes.begin(), panes.end(), [&](const auto& kv) {
      return kv.second.Parent == id && kv.second.Role == "worker" && kv.second.Done != "1";
    });
    if (waitsForOwn) continue;
    std::string run = p.InRun.empty() ? p.Run : p.InRun;
    // The log is asked as well as turnSeen, so a turn already recorded there is not written twice.
    if (hasIdle(*events_.Read(run), id, since)) continue;
    Event e;
    e.kind = "idle";
    e.run = run;
    e.from = id;
    e.fromName = p.Name;
    e.up = ChainUp(up, id);
    // With no parent in the chain the event is still written, just without an addressee.
    if (!e.up.empty()) {
      e.to = e.up.front();
      e.toName = callName(panes, e.to);
    }
    e.since = since;
    StopJudgement j = stopOf(ctx, id, state);
    e.stopReason = j.reason;
    e.why = j.why;
    e.resetsAt = j.resetsAt;
    (void)AppendEvent(std::move(e));
  }
}

// Asks the machine of each remote worker in recent runs how it stands, and writes the done or idle
// event into the run's log here.
void Adopter::askElsewhere(const mux::Ctx& ctx, const MailPanes& panes) {
  if (!o_.Remote || !o_.Self || o_.Self().empty()) return;
  int64_t horizon = mail_ ? mail_->horizon() : 0;
  // Filled by the first worker that needs it and reused for the rest of the pass.
  std::optional<Anchors> anchorsHere;
  ParentOf up = parentOf(panes);
  for (const auto& runID : RecentRuns(std::chrono::hours(48))) {
    if (ctx.done()) return;
    auto run = Load(runID);
    if (!run) continue;
    std::vector<Event> evs = *events_.Read(runID);
    // Keeps the local copy in step with the log, so later checks in this pass see what was just
    // written.
    auto append = [&](Event e) {
      if (auto written = AppendEvent(std::move(e))) evs.push_back(*written);
    };
    for (const Worker& w : run->Workers()) {
      if (w.machine.empty() || ctx.done()) continue;
      int64_t gotWork = 0, reported = 0;
      for (const auto& e : evs) {
        if ((e.kind == "start" || e.kind == "send" || e.kind == "adopt") && e.to == w.id) gotWork = std::max(gotWork, e.ts);
        if (e.kind == "done" && e.from == w.id) reported = std::max(reported, e.ts);
      }
      // A report settles only the work given before it: start at 100 and done at 200 is skipped,
      // but a send at 300 makes the worker worth asking again.
      if (reported > 0 && reported >= gotWork) continue;
      std::size_t slash = w.id.find('/');
      if (slash == std::string::npos) continue;
      std::string pane = w.id.substr(slash + 1);
      auto res = o_.Remote(ctx.with_timeout(std::chrono::seconds(8)), w.machine, "GET",
                           "/api/orch/workers/" + path_escape(pane), std::nullopt);
      // No answer says nothing about the worker, so it is left as it is; so are statuses other
      // than 200 and 404.
      if (!res) continue;
      std::optional<RemoteWorker> report;
      bool gone = false;
      if (res->status == 200) {
        report = RemoteWorkerFromJSON(Json::parse(res->body, nullptr, false));
        gone = !report;
      } else if (res->status == 404) {
        gone = true;
      } else {
        continue;
      }
      // gone must be tested first, because report is empty whenever it is set. Keys are compared
      // only when both sides have one.
      if (gone || report->Exited || (!w.key.empty() && !report->Key.empty() && w.key != report->Key)) {
        std::string now = follow(ctx.with_timeout(std::chrono::seconds(8)), w.machine, w.key);
        if (!now.empty() && now != w.id) moveRemote(runID, w.id, now);
        continue;
      }
      if (!report->Run.empty() && report->Run != runID) continue;
      if (!anchorsHere) anchorsHere = anchors(ctx);
      auto [parent, belongs] = ParentHere(*run, w, *anchorsHere);
      if (parent.empty() || !belongs) continue;
      Event e;
      e.run = runID;
      e.from = w.id;
      e.fromName = report->Name.empty() ? w.name : report->Name;
      e.to = parent;
      e.toName = callName(panes, parent);
      e.machine = w.machine;
      // Nearest parent first, then that parent's own chain.
      e.up = {parent};
      for (auto& a : ChainUp(up, parent)) e.up.push_back(a);
      if (report->Done) {
        e.kind = "done";
        e.title = FirstLine(report->Summary);
        e.outcome = report->Outcome;
        append(std::move(e));
        continue;
      }
      bool ended = report->State == "done" || report->State == "error" ||
                   (report->State == "idle" && report->StopReason == "cancelled");
      // The same conditions as for local turns: ended after the last send, not yet logged, newer
      // than the horizon and settled for 3000.
      if (ended && report->Sent < report->Since && !hasIdle(evs, w.id, report->Since) && report->Since > horizon &&
          Now() - report->Since >= 3000) {
        e.kind = "idle";
        e.since = report->Since;
        e.stopReason = report->StopReason;
        e.why = report->StopWhy;
        e.resetsAt = report->ResetsAt;
        append(std::move(e));
      }
    }
  }
}

}  // namespace kelm::orch
