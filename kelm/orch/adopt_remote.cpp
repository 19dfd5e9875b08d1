// Adoption across machines: the worker's machine receiving an adoption, and
// the coordinating machine adopting, releasing and re-pointing a worker that
// runs on another machine.

#include <set>

#include "kelm/base/format.hpp"
#include "kelm/orch/membership_internal.hpp"
#include "kelm/orch/remote_workers.hpp"

namespace kelm::orch {

namespace {

std::string quoteArg(const std::string& s) { return kelm::quote(s); }

// The pane id is escaped because tmux ids start with a percent sign, which a URL path would take
// for an escape. With no action this is the worker's own path, which staleHere reads.
std::string workersPath(const std::string& pane, const std::string& action = "") {
  return "/api/orch/workers/" + path_escape(pane) + (action.empty() ? "" : "/" + action);
}

}  // namespace

// --- receiving an adoption ----------------------------------------------------------

OpResult<AdoptResult> adoptFor(Adopter& a, Context& c, const std::string& pane, const remoteAdoptRequest& req,
                               const std::optional<std::string>& caller) {
  // Takes one of three ways: a repeat of an adoption that already holds, a move between two panes
  // of the parent's machine, or a new adoption. Only the last adds a worker to the run record,
  // sends an event and can message the pane; the other two return early.
  const mux::Ctx& ctx = c.ctx;
  if (!ValidWorkerRef(req.Parent))
    return std::unexpected(refuse(ErrorKind::BadInput, "bad-pane", "parent: <machine>/%<pane>"));
  if (!ValidRunID(req.Run)) return std::unexpected(refuse(ErrorKind::BadInput, "bad-run", "bad run id"));
  bool tell = req.Tell.value_or(true);
  AdoptResult res;
  // Held until the function returns, so that reading the panes, judging them and writing the
  // options are one step for other holders of this mutex.
  std::lock_guard lk(a.membershipMutex());
  auto table = a.panes(ctx);
  if (!table) return std::unexpected(refuse(ErrorKind::Upstream, "tmux", "tmux: " + table.error().message()));
  auto it = table->find(pane);
  if (it == table->end()) return std::unexpected(refuse(ErrorKind::NotFound, "gone", "that pane is gone"));
  // A copy of the pane as read before any change. The tests below and the saved @kelm-prev options
  // rest on these values, whatever is written to the pane in the meantime.
  const Pane C = it->second;
  auto agents = a.options().Agents ? a.options().Agents() : std::map<std::string, std::string>{};
  if (!agents.count(pane))
    return std::unexpected(refuse(ErrorKind::Conflict, "child-not-agent", pane + " runs no coding agent kelm knows"));
  std::string cleaned = CleanAbout(req.About);

  // Asking twice for the same adoption succeeds and changes at most the about text. The asked run
  // may match Run or InRun, so res.run, taken from C.Run, can differ from req.Run.
  if (C.Parent == req.Parent && (C.Run == req.Run || C.InRun == req.Run)) {
    if (!cleaned.empty()) (void)a.set(ctx, pane, {"@kelm-about", cleaned});
    res.run = C.Run, res.parent = req.Parent, res.child = pane, res.name = C.Name, res.key = a.ensureKey(ctx, pane);
    facts(a, ctx, *table, res);
    return res;
  }
  // Only the machine the worker's parent lies on may move it to another of
  // its panes: the caller's login proves the account, not the machine.
  bool callerOwnsParent = !caller || req.Parent.starts_with(*caller + "/");
  // The slash added to the caller keeps similar names apart: caller "m1" owns "m1/%3" but not
  // "m10/%3". Without a caller the ownership test passes, and only the run, role and machine tests
  // remain.
  if (C.Role == "worker" && C.Run == req.Run && sameMachine(C.Parent, req.Parent) && callerOwnsParent) {
    if (auto s = a.set(ctx, pane, {"@kelm-parent", req.Parent}); !s)
      return std::unexpected(refuse(ErrorKind::Upstream, "tmux", s.error().message()));
    (void)Update(req.Run, [&](Run& r) -> Result<> {
      if (r.coordinator != C.Parent) return fail("unchanged");
      r.coordinator = req.Parent;
      return {};
    });
    res.run = C.Run, res.parent = req.Parent, res.child = pane, res.name = C.Name, res.key = a.ensureKey(ctx, pane);
    return res;
  }
  // AdoptRemote and Reparent look for the reason "taken" and may then release the pane and ask
  // again, so this string is part of what the machines agree on.
  if (!C.Parent.empty() && C.Role == "worker")
    return std::unexpected(
        refuse(ErrorKind::Conflict, "taken", pane + " is already a worker of " + C.Parent + ": release it first"));

  int64_t teamSize = members(*table, pane);
  bool keeps = teamSize >= 1 && !C.Run.empty();
  int below = height(*table, pane, 0);
  // The new chain is the parent's depth on its own machine, plus the height below this pane, plus
  // one. With Depth 2 and below 1 that is 4, which must not exceed kChainLength. A negative Depth
  // counts as 0. A pane that keeps its team skips the kTeamLevels test but not the chain test.
  if ((!keeps && below + 1 > kTeamLevels) || std::max<int64_t>(req.Depth, 0) + below + 1 > kChainLength)
    return std::unexpected(tooDeep());

  Run run;
  // The run id comes from the parent's machine, so the first adoption under it may find no record
  // here. One is then built under the same id.
  if (auto r = Load(req.Run); r) {
    run = std::move(*r);
  } else {
    run.id = req.Run;
    run.coordinator = req.Parent;
    run.session = C.Session;
    run.created = Now();
  }
  auto [name, was] = adoptName(pane, C);
  // A pane already marked adopted keeps what was saved earlier; saving again would overwrite the
  // state from before its first adoption.
  if (C.Adopted != "1")
    (void)a.set(ctx, pane, {"@kelm-prev-run", C.Run, "@kelm-prev-role", C.Role, "@kelm-prev-parent", C.Parent});
  std::string team = keeps ? C.Run : "";
  // The pane is marked before the run is saved, so a tmux failure returns here without a worker
  // added to the record.
  if (auto m = markWorker(a, ctx, pane, run.id, req.Parent, name, team, tell, req.About, req.NoBrief); !m)
    return std::unexpected(refuse(ErrorKind::Upstream, "tmux", m.error().message()));
  // A pane already listed in this run gets its entry reused, not a second one. Its finished state
  // is cleared, or it would still count as done, and parentKey goes because it belonged to an
  // earlier parent.
  if (Worker* w = run.FindWorker(pane)) {
    w->done = false, w->summary.clear(), w->ended = 0, w->team = team, w->parentKey.clear();
  } else {
    Worker nw;
    nw.id = pane, nw.name = name, nw.agent = agents[pane], nw.window = C.Window, nw.started = Now();
    nw.adopted = true, nw.team = team, nw.about = cleaned, nw.briefState = req.NoBrief ? "skipped" : "asked";
    run.MutableWorkers().push_back(std::move(nw));
  }
  (void)run.Save();
  res.run = run.id, res.parent = req.Parent, res.child = pane, res.name = name, res.team = team;
  res.key = a.ensureKey(ctx, pane), res.was = was;

  Event e;
  e.kind = "adopt";
  e.run = run.id;
  e.to = pane;
  e.toName = name;
  e.toKey = res.key;
  e.parent = req.Parent;
  e.parentName = req.ParentName;
  e.about = cleaned;
  if (C.Role == "worker") e.wasParent = C.Parent;
  if (!was.empty()) e.was = was, e.now = name;
  a.treeEvent(c, *table, std::move(e));

  // Read again so that facts sees the options just written. If tmux fails now, the adoption stands
  // and facts gets an empty table.
  auto fresh = a.panes(ctx);
  facts(a, ctx, fresh ? *fresh : PaneTable{}, res);
  if (tell) {
    std::string who = req.ParentName.empty() ? req.Parent : req.ParentName + " (" + req.Parent + ")";
    std::string where = req.ParentMachine.empty() ? "another machine" : "the machine " + req.ParentMachine;
    std::string line =
        keeps ? "[kelm] You are now a worker of the agent " + who + " on " + where +
                    ", and your workers stay yours. When it gives you a task, hand parts to your team as before, "
                    "collect their results, and report once: kelm worker done --summary \"<what the team did, and "
                    "how it was checked>\". The guide: kelm skills get worker. Nothing to do now."
              : "[kelm] You are now a worker of the agent " + who + " on " + where +
                    ". Keep what you know. When it gives you a task and you have done it, run: kelm worker done "
                    "--summary \"<what you did, and how you checked it>\". The guide: kelm skills get worker. "
                    "Nothing to do now.";
    res.told.emplace();
    (*res.told)[pane] = tellWorker(a, ctx, pane, line, req.NoBrief, res);
  }
  return res;
}

// --- the coordinating machine ------------------------------------------------------

OpResult<AdoptResult> AdoptRemote(Adopter& a, Context& c, const std::string& parent, const std::string& ref, bool tell,
                                  const std::string& about, bool noBrief) {
  // Works in three stages: check the parent and find its run under the lock, ask the worker's
  // machine without the lock, then take it again to record the worker. A slow machine therefore
  // does not hold up other membership changes here.
  const mux::Ctx& ctx = c.ctx;
  auto child = remoteChild(ref);
  if (!child || !ValidPaneID(parent)) return std::unexpected(refuse(ErrorKind::BadInput, "bad-pane", "bad pane id"));
  auto [slug, farPane] = *child;
  std::string self = a.options().Self ? a.options().Self() : "";
  PaneTable table;
  Run run;
  remoteAdoptRequest req;
  {
    std::lock_guard lk(a.membershipMutex());
    auto t = a.panes(ctx);
    if (!t) return std::unexpected(refuse(ErrorKind::Upstream, "tmux", "tmux: " + t.error().message()));
    table = std::move(*t);
    auto pit = table.find(parent);
    if (pit == table.end()) return std::unexpected(refuse(ErrorKind::NotFound, "gone", "that pane is gone"));
    auto agents = a.options().Agents ? a.options().Agents() : std::map<std::string, std::string>{};
    if (!agents.count(parent))
      return std::unexpected(refuse(ErrorKind::Conflict, "parent-not-agent",
                                    parent + " runs no coding agent kelm knows: only an agent can direct workers"));
    // Both counts go up from the parent, and a negative one is refused like one too deep. This
    // covers the near side only: chain travels as Depth, and the worker's machine adds what lies
    // below the worker.
    int depth = hopsUp(table, parent, true), chain = hopsUp(table, parent, false);
    if (depth < 0 || chain < 0 || depth + 1 > kTeamLevels || chain + 1 > kChainLength)
      return std::unexpected(tooDeep());
    if (slug == self)
      return std::unexpected(
          refuse(ErrorKind::BadInput, "same-machine", slug + " is this machine: adopt " + farPane));
    const Pane P = pit->second;
    auto pr = parentRun(a, ctx, P, parent, false);
    if (!pr) return std::unexpected(pr.error());
    run = std::move(*pr);
    req.Parent = self + "/" + parent;
    req.Run = run.id;
    req.ParentName = P.Name;
    if (a.options().MachineName && !self.empty()) req.ParentMachine = a.options().MachineName(self);
    req.Tell = tell;
    req.Depth = chain;
    req.About = about;
    req.NoBrief = noBrief;
  }
  Json answer;
  auto call = a.remoteCall(ctx, slug, "POST", workersPath(farPane, "adopt"), ToJSON(req), &answer);
  if (!call && call.error().refusal && call.error().refusal->reason() == "taken" &&
      staleHere(a, ctx, slug, farPane, self)) {
    // The worker's machine still names a parent here that staleHere found out of date. The old tie
    // is released with tell false, then the same request is sent once more. If the release fails,
    // call still holds the "taken" error and is returned.
    if (a.remoteCall(ctx, slug, "POST", workersPath(farPane, "release"), Json{{"tell", false}}, nullptr))
      call = a.remoteCall(ctx, slug, "POST", workersPath(farPane, "adopt"), ToJSON(req), &answer);
  }
  if (!call) return std::unexpected(call.error());
  AdoptResult far = AdoptResult::FromJSON(answer);
  std::string parentKey = a.ensureKey(ctx, parent);
  std::string cleaned = CleanAbout(about);

  Event e;
  e.kind = "adopt";
  e.run = run.id;
  e.to = ref;
  e.toName = far.name;
  e.toKey = far.key;
  e.machine = slug;
  e.parent = parent;
  e.parentName = paneName(table, parent);
  e.parentKey = parentKey;
  e.about = cleaned;
  if (!far.was.empty()) e.was = far.was, e.now = far.name;
  {
    std::lock_guard lk(a.membershipMutex());
    // Loaded anew instead of saving the copy from the first stage: the lock was dropped in
    // between, and another call may have changed the record.
    if (auto r = Load(run.id); r) {
      if (Worker* w = r->FindWorker(ref)) {
        if (w->parent != parent) e.wasParent = w->parent, e.wasParentKey = w->parentKey;
        // An empty key, name or about leaves the stored value alone, while the done state, summary
        // and brief are reset for the new start.
        if (!far.key.empty()) w->key = far.key;
        w->parent = parent, w->parentKey = parentKey;
        if (!far.name.empty()) w->name = far.name;
        w->done = false, w->summary.clear(), w->ended = 0, w->team = far.team;
        if (!cleaned.empty()) w->about = cleaned;
        w->briefState = noBrief ? "skipped" : "asked", w->brief.clear(), w->briefAt = 0;
      } else {
        Worker nw;
        nw.id = ref, nw.name = far.name, nw.started = Now(), nw.machine = slug, nw.team = far.team;
        nw.key = far.key, nw.parent = parent, nw.parentKey = parentKey, nw.about = cleaned;
        nw.briefState = noBrief ? "skipped" : "asked", nw.adopted = true;
        r->MutableWorkers().push_back(std::move(nw));
      }
      (void)r->Save();
    }
  }
  a.treeEvent(c, table, std::move(e));

  AdoptResult res;
  res.run = run.id, res.parent = parent, res.child = ref, res.name = far.name, res.was = far.was, res.team = far.team;
  res.state = far.state, res.since = far.since, res.lastAsked = far.lastAsked, res.cwd = far.cwd;
  res.branch = far.branch, res.briefState = far.briefState;
  res.about = far.about.empty() ? cleaned : far.about;
  // Plain pane ids only have meaning on the worker's machine, so they get its name: "%4" from
  // "laptop" becomes "laptop/%4".
  for (auto& m : far.members) res.members.push_back(ValidPaneID(m) ? slug + "/" + m : m);
  res.told.emplace();
  if (far.told)
    if (auto it = far.told->find(farPane); it != far.told->end()) (*res.told)[ref] = it->second;
  if (tell) {
    std::string label = a.machineLabel(slug);
    std::string line =
        far.team.empty()
            ? "[kelm] The agent " + quoteArg(far.name) + " in pane " + farPane + " on the machine " + label +
                  " is now your worker, with its own conversation so far. Give it work: kelm worker send " + ref +
                  " \"<task>\". Its answer: kelm worker read " + ref + ". Wait for it: kelm worker wait " + ref +
                  ". Nothing to do now unless the user asked for it."
            : "[kelm] The agent " + quoteArg(far.name) + " in pane " + farPane + " on the machine " + label +
                  " is now your worker: it leads a team there, which stays its own. Give work to it alone: kelm "
                  "worker send " +
                  ref + " \"<task>\". It reports once for the team. Its answer: kelm worker read " + ref +
                  ". Wait for it: kelm worker wait " + ref + ". Nothing to do now unless the user asked for it.";
    if (!noBrief) {
      // Must match the last sentence of both texts above word for word. It is cut and added again
      // so that the brief hint comes before it; if the wording drifts apart, the sentence appears
      // twice.
      const std::string tail = " Nothing to do now unless the user asked for it.";
      if (line.ends_with(tail)) line.resize(line.size() - tail.size());
      line += " It is asked for a brief of what it has done, once its turn ends: kelm worker wait " + ref +
              " --brief. Nothing to do now unless the user asked for it.";
    }
    for (auto& [k, v] : tellBoth(a, ctx, parent, line, "", "")) (*res.told)[k] = v;
  }
  return res;
}

OpResult<AdoptResult> ReleaseRemote(Adopter& a, Context& c, const std::string& ref, bool tell) {
  // The worker's machine releases first, and its answer tells which run and parent the worker had.
  // If that call fails, nothing is changed here.
  const mux::Ctx& ctx = c.ctx;
  auto child = remoteChild(ref);
  if (!child) return std::unexpected(refuse(ErrorKind::BadInput, "bad-pane", "bad pane id"));
  auto [slug, farPane] = *child;
  Json answer;
  if (auto r = a.remoteCall(ctx, slug, "POST", workersPath(farPane, "release"), Json{{"tell", tell}}, &answer); !r)
    return std::unexpected(r.error());
  AdoptResult far = AdoptResult::FromJSON(answer);
  // A parent of "desk/%3" gives "%3". Without a slash parent stays empty, and the message to it is
  // skipped below.
  std::size_t slash = far.parent.find('/');
  std::string parent = slash == std::string::npos ? "" : far.parent.substr(slash + 1);
  Event e;
  e.kind = "release";
  e.run = far.run;
  e.to = ref;
  e.toName = far.name;
  e.machine = slug;
  e.wasParent = parent;
  {
    std::lock_guard lk(a.membershipMutex());
    if (ValidRunID(far.run))
      if (auto r = Load(far.run); r) {
        // The event takes both keys from the entry before the next line erases it.
        if (const Worker* w = r->FindWorker(ref)) e.toKey = w->key, e.wasParentKey = w->parentKey;
        std::erase_if(r->workers, [&](const Worker& w) { return w.id == ref; });
        (void)r->Save();
        settle(a, ctx, parent, ref, *r);
      }
  }
  auto fresh = a.panes(ctx);
  a.treeEvent(c, fresh ? *fresh : PaneTable{}, std::move(e));
  AdoptResult res;
  res.run = far.run, res.parent = parent, res.child = ref, res.name = far.name;
  res.told.emplace();
  if (far.told)
    if (auto it = far.told->find(farPane); it != far.told->end()) (*res.told)[ref] = it->second;
  if (tell && ValidPaneID(parent)) {
    std::string line = "[kelm] " + ref + " (" + quoteArg(far.name) + ", on " + a.machineLabel(slug) +
                       ") is no longer your worker: do not send it work. Nothing to do now.";
    for (auto& [k, v] : tellBoth(a, ctx, parent, line, "", "")) (*res.told)[k] = v;
  }
  return res;
}

OpResult<> Reparent(Adopter& a, Context& c, const std::string& run, const std::string& ref,
                    const std::string& parent) {
  // Repeats the adoption under the same run with another pane of this machine as the parent. For a
  // worker whose Run is that run, adoptFor just moves it, without a message. The local record
  // follows only once the other machine has agreed.
  const mux::Ctx& ctx = c.ctx;
  auto child = remoteChild(ref);
  if (!child || !ValidPaneID(parent)) return std::unexpected(refuse(ErrorKind::BadInput, "bad-pane", "bad pane id"));
  auto [slug, farPane] = *child;
  std::string self = a.options().Self ? a.options().Self() : "";
  remoteAdoptRequest req;
  req.Parent = self + "/" + parent;
  req.Run = run;
  if (auto t = a.panes(ctx); t)
    if (auto it = t->find(parent); it != t->end()) req.ParentName = it->second.Name;
  if (a.options().MachineName && !self.empty()) req.ParentMachine = a.options().MachineName(self);
  req.Tell = false;
  auto call = a.remoteCall(ctx, slug, "POST", workersPath(farPane, "adopt"), ToJSON(req), nullptr);
  // One cause is a pane whose Run is not the asked one. Releasing it first lets the second request
  // go through as a new adoption.
  if (!call && call.error().refusal && call.error().refusal->reason() == "taken") {
    if (a.remoteCall(ctx, slug, "POST", workersPath(farPane, "release"), Json{{"tell", false}}, nullptr))
      call = a.remoteCall(ctx, slug, "POST", workersPath(farPane, "adopt"), ToJSON(req), nullptr);
  }
  if (!call) return call;
  std::lock_guard lk(a.membershipMutex());
  std::string key = a.ensureKey(ctx, parent);
  (void)Update(run, [&](Run& r) -> Result<> {
    Worker* w = r.FindWorker(ref);
    if (!w) return fail("no such worker");
    w->parent = parent;
    if (!key.empty()) w->parentKey = key;
    return {};
  });
  return {};
}

// Tells whether the far pane names a parent on this machine that the state here no longer backs.
// AdoptRemote releases the pane on true, so doubt answers false: a failed request, an unreadable
// report, a parent elsewhere, or a run or worker record that cannot be found.
bool staleHere(Adopter& a, const mux::Ctx& ctx, const std::string& slug, const std::string& pane,
               const std::string& own) {
  auto& remote = a.options().Remote;
  if (!remote || own.empty()) return false;
  auto res = remote(ctx, slug, "GET", workersPath(pane), std::nullopt);
  if (!res || res->status != 200) return false;
  Json j = Json::parse(res->body, nullptr, false);
  auto report = RemoteWorkerFromJSON(j);
  if (!report) return false;
  std::size_t slash = report->Parent.find('/');
  if (slash == std::string::npos || report->Parent.substr(0, slash) != own) return false;
  std::string parentPane = report->Parent.substr(slash + 1);
  if (!ValidPaneID(parentPane)) return false;
  Anchors anchors = a.anchors(ctx);
  auto it = anchors.find(parentPane);
  // The parent pane has no anchor any more, or its id now belongs to a pane in another run; tmux
  // hands out ids from the start again after a server restart.
  if (it == anchors.end()) return true;
  if (it->second.Run != report->Run && it->second.InRun != report->Run) return true;
  auto run = ValidRunID(report->Run) ? Load(report->Run) : Result<Run>(fail("bad run"));
  if (!run) return false;
  const Worker* w = run->FindWorker(slug + "/" + pane);
  if (!w) return false;
  // The claim holds only if ParentHere arrives at the same pane and says it belongs; a worker
  // placed under another pane counts as stale.
  auto [found, belongs] = ParentHere(*run, *w, anchors);
  return !(found == parentPane && belongs);
}

}  // namespace kelm::orch
