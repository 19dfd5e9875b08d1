// Adopting a running agent as another agent's worker and letting it go, and
// the walks that keep the tree within its limits.

#include <set>
#include <thread>

#include "kelm/base/format.hpp"
#include "kelm/orch/membership.hpp"
#include "kelm/orch/membership_internal.hpp"

namespace kelm::orch {

namespace {

std::string q(const std::string& s) { return kelm::quote(s); }

// Removes each option from the pane itself (-p with -u), one tmux run per option. Failures are
// ignored, and without a Tmux nothing happens, so callers cannot tell whether the options are
// gone.
void unset(Adopter& a, const mux::Ctx& ctx, const std::string& pane, const std::vector<std::string>& options) {
  if (!a.options().Tmux) return;
  for (auto& o : options) (void)a.options().Tmux->Run(ctx, {"set-option", "-pu", "-t", pane, o});
}

}  // namespace

// --- the tree ------------------------------------------------------------

int height(const PaneTable& t, const std::string& pane, int d) {
  // The result is the longest line of workers below the pane: with C under B under A, C has 0, B
  // has 1 and A has 2. The depth limit ends the recursion when the parents form a loop.
  if (d > 32) return 0;
  int best = -1;
  for (auto& [id, p] : t)
    if (p.Parent == pane && id != pane) best = std::max(best, height(t, id, d + 1));
  return best < 0 ? 0 : best + 1;
}

// Local workers are the panes that name this one as parent. Workers with a machine set are counted
// from the run record instead, and only for the pane that coordinates that run.
int64_t members(const PaneTable& t, const std::string& pane) {
  int64_t n = 0;
  for (auto& [id, p] : t)
    if (p.Parent == pane && id != pane) ++n;
  if (auto it = t.find(pane); it != t.end() && !it->second.Run.empty())
    if (auto run = Load(it->second.Run); run && run->coordinator == pane)
      for (auto& w : run->Workers())
        if (!w.machine.empty()) ++n;
  return n;
}

// A pane heads a team when it works in another run (InRun set) and has members of its own. The run
// returned is its own, not the one it works in.
std::optional<TeamInfo> teamOf(const PaneTable& t, const std::string& pane) {
  auto it = t.find(pane);
  if (it == t.end() || it->second.InRun.empty()) return std::nullopt;
  int64_t n = members(t, pane);
  if (n == 0) return std::nullopt;
  return TeamInfo{it->second.Run, n};
}

// Climbs the parents until one is missing from the table; that parent counts as remote when its id
// holds a "/". With stopAtHead the climb ends at the first pane with InRun set, the starting pane
// included, since its parent lies outside the team.
bool reachesRemote(const PaneTable& t, const std::string& pane, bool stopAtHead) {
  std::set<std::string> seen{pane};
  std::string cur = pane;
  for (;;) {
    auto it = t.find(cur);
    if (it == t.end() || it->second.Parent.empty()) return false;
    if (stopAtHead && !it->second.InRun.empty()) return false;
    const std::string& parent = it->second.Parent;
    if (!t.count(parent)) return parent.find('/') != std::string::npos;
    if (!seen.insert(parent).second) return false;
    cur = parent;
  }
}

PaneLevels Levels(const std::string& listing, const std::string& pane) {
  PaneTable t = parsePanes(listing);
  return {hopsUp(t, pane, true), hopsUp(t, pane, false), reachesRemote(t, pane, true), reachesRemote(t, pane, false)};
}

Error tooDeep() {
  return refuse(ErrorKind::Conflict, "too-deep",
                "too deep: within a team workers go at most " + std::to_string(kTeamLevels) +
                    " levels below its coordinator, and the whole chain of agents handing work down is at most " +
                    std::to_string(kChainLength) + " long");
}

// The window's name wins over the pane's; when both are empty the pane id gives one, so %12
// becomes agent-12. The second value is the old name, filled in only when the window's name
// replaces a different one, letter case aside.
std::pair<std::string, std::string> adoptName(const std::string& child, const Pane& p) {
  std::string name = Name(p.WindowName), was;
  if (!name.empty()) {
    if (!p.Name.empty() && to_lower(p.Name) != name) was = p.Name;
  } else {
    name = p.Name;
  }
  if (name.empty()) name = "agent-" + child.substr(1);
  return {name, was};
}

// --- answers ---------------------------------------------------------------

Json AdoptResult::reply() const {
  Json j{{"ok", true}, {"run", run}, {"parent", parent}, {"child", child}, {"name", name}};
  // null and an empty object differ: null says that no notices were sent out, an object says how
  // each one went.
  if (told) {
    Json t = Json::object();
    for (auto& [k, v] : *told) t[k] = v;
    j["told"] = std::move(t);
  } else {
    j["told"] = nullptr;
  }
  if (!team.empty()) j["team"] = team;
  if (!members.empty()) j["members"] = members;
  if (since != 0) j["since"] = since;
  auto opt = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  opt("state", state);
  opt("lastAsked", lastAsked);
  opt("cwd", cwd);
  opt("branch", branch);
  opt("briefState", briefState);
  opt("key", key);
  opt("was", was);
  j["about"] = about;
  return j;
}

// Reads what reply() writes and forgives the rest: a missing field or one of the wrong type keeps
// its default, and anything but an object gives an empty result.
AdoptResult AdoptResult::FromJSON(const Json& j) {
  AdoptResult r;
  if (!j.is_object()) return r;
  auto s = [&](const char* k, std::string& out) {
    if (auto it = j.find(k); it != j.end() && it->is_string()) out = it->get<std::string>();
  };
  s("run", r.run), s("parent", r.parent), s("child", r.child), s("name", r.name), s("team", r.team);
  s("state", r.state), s("lastAsked", r.lastAsked), s("cwd", r.cwd), s("branch", r.branch);
  s("about", r.about), s("briefState", r.briefState), s("key", r.key), s("was", r.was);
  if (auto it = j.find("since"); it != j.end() && it->is_number_integer()) r.since = it->get<int64_t>();
  if (auto it = j.find("members"); it != j.end() && it->is_array())
    for (auto& m : *it)
      if (m.is_string()) r.members.push_back(m.get<std::string>());
  if (auto it = j.find("told"); it != j.end() && it->is_object()) {
    r.told.emplace();
    for (auto& [k, v] : it->items())
      if (v.is_string()) (*r.told)[k] = v.get<std::string>();
  }
  return r;
}

// --- notices ---------------------------------------------------------------

std::map<std::string, std::string> tellBoth(Adopter& a, const mux::Ctx& ctx, const std::string& paneA,
                                            const std::string& lineA, const std::string& paneB,
                                            const std::string& lineB) {
  std::map<std::string, std::string> out;
  auto& deliver = a.options().Deliver;
  if (!deliver) return out;
  std::mutex mu;
  std::vector<std::thread> tasks;
  for (auto [pane, line] : {std::pair{paneA, lineA}, std::pair{paneB, lineB}}) {
    if (pane.empty()) continue;
    // Each notice has its own thread and its own 45 seconds, so a slow pane does not hold up the
    // other. pane and line are copied because the loop's variables are gone before the threads are
    // joined.
    tasks.emplace_back([&, pane, line] {
      auto typed = deliver(ctx.with_timeout(std::chrono::seconds(45)), pane, line);
      std::string how = "ok";
      if (!typed) {
        const Json answer = httpd::errorBody(typed.error());
        auto text = [&](const char* k) -> std::string {
          if (!answer.is_object()) return {};
          auto it = answer.find(k);
          return it != answer.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        if (std::string r = text("reason"); !r.empty()) how = r;
        else if (std::string e = text("error"); !e.empty()) how = e;
        else how = std::to_string(httpd::statusOf(typed.error().kind()));
      }
      std::lock_guard lk(mu);
      out[pane] = how;
    });
  }
  for (auto& t : tasks) t.join();
  return out;
}

// --- adoption ------------------------------------------------------------

Result<> markWorker(Adopter& a, const mux::Ctx& ctx, const std::string& pane, const std::string& run,
                    const std::string& parent, const std::string& name, const std::string& team, bool tell,
                    const std::string& about, bool noBrief) {
  auto [set, unsetOpts] = briefOptions(about, !noBrief);
  // A pane that is told it is a worker gets its brief state once it was told
  // (tellWorker); until then the brief loop leaves it alone.
  if (tell) {
    set.erase(set.begin(), set.begin() + std::ptrdiff_t(briefState(!noBrief).size()));  // briefOptions begins with it
    unsetOpts.push_back("@kelm-brief-state");
  }
  // A pane without a team takes the parent's run as its own. A team lead keeps @kelm-run for the
  // team it leads, and the parent's run goes into @kelm-in-run.
  std::vector<std::string> pairs{team.empty() ? "@kelm-run" : "@kelm-in-run", run, "@kelm-role", "worker",
                                 "@kelm-parent", parent, "@kelm-name", name, "@kelm-adopted", "1"};
  pairs.insert(pairs.end(), set.begin(), set.end());
  if (auto r = a.set(ctx, pane, pairs); !r) return r;
  // Leftovers of earlier work are cleared after the new marks are in place; a failed write returns
  // above and leaves them.
  std::vector<std::string> clear{"@kelm-done", "@kelm-summary", "@kelm-outcome", "@kelm-sent", "@kelm-gen",
                                 "@kelm-tell-later"};
  clear.insert(clear.end(), unsetOpts.begin(), unsetOpts.end());
  // teamOf and reachesRemote take InRun as the sign of a team head, so a pane without a team must
  // not keep an old one.
  if (team.empty()) clear.push_back("@kelm-in-run");
  unset(a, ctx, pane, clear);
  return {};
}

// Makes child a worker of parent in three stages: the checks that can refuse, then the option and
// record writes, then the notices. A child that already works for parent takes a short way out
// that only updates its description.
OpResult<AdoptResult> Adopt(Adopter& a, Context& c, const std::string& parent, const std::string& child, bool tell,
                            const std::string& about, bool noBrief) {
  const mux::Ctx& ctx = c.ctx;
  if (!ValidPaneID(parent) || !ValidPaneID(child))
    return std::unexpected(refuse(ErrorKind::BadInput, "bad-pane", "bad pane id"));
  if (parent == child) return std::unexpected(refuse(ErrorKind::BadInput, "same", "an agent cannot be its own worker"));

  AdoptResult res;
  std::string parentLine, childLine;
  {
    // The checks, option writes and records happen under the lock; the
    // notices, which can take long, are typed after it is let go.
    std::lock_guard lk(a.membershipMutex());
    auto table = a.panes(ctx);
    if (!table) return std::unexpected(refuse(ErrorKind::Upstream, "tmux", "tmux: " + table.error().message()));
    auto pit = table->find(parent), cit = table->find(child);
    if (pit == table->end() || cit == table->end())
      return std::unexpected(refuse(ErrorKind::NotFound, "gone", "that pane is gone"));
    const Pane P = pit->second, C = cit->second;
    // Without an Agents callback the map is empty and adoption is refused, as neither pane counts
    // as an agent.
    auto agents = a.options().Agents ? a.options().Agents() : std::map<std::string, std::string>{};
    if (!agents.count(parent))
      return std::unexpected(refuse(ErrorKind::Conflict, "parent-not-agent",
                                    parent + " runs no coding agent kelm knows: only an agent can direct workers"));
    if (!agents.count(child))
      return std::unexpected(
          refuse(ErrorKind::Conflict, "child-not-agent", child + " runs no coding agent kelm knows"));
    {
      // Walks up from parent; meeting child there means the new link would close a ring. With %3
      // under %2 under %1, adopting %1 under %3 visits %3, %2 and then %1, and is refused. The set
      // ends the walk when the table already holds a loop.
      std::set<std::string> seen;
      std::string cur = parent;
      for (;;) {
        if (cur == child)
          return std::unexpected(
              refuse(ErrorKind::Conflict, "loop", parent + " already works under " + child + ": that would go round"));
        seen.insert(cur);
        auto it = table->find(cur);
        if (it == table->end() || it->second.Parent.empty() || seen.count(it->second.Parent)) break;
        cur = it->second.Parent;
      }
    }
    std::string cleaned = CleanAbout(about);
    // Asked again for the same parent, it tells nobody and leaves the worker marks alone, so told
    // stays null. An empty description keeps the old one.
    if (C.Parent == parent) {
      res.run = C.Run, res.parent = parent, res.child = child, res.name = C.Name;
      if (!cleaned.empty()) {
        std::string old = a.tmuxOpt(ctx, child, "@kelm-about");
        if (cleaned != old) {
          Event e;
          e.kind = "about";
          e.run = !C.InRun.empty() ? C.InRun : C.Run;
          e.to = child;
          e.toName = C.Name;
          e.toKey = a.ensureKey(ctx, child);
          e.was = old;
          e.now = cleaned;
          a.treeEvent(c, *table, std::move(e));
        }
        (void)a.set(ctx, child, {"@kelm-about", cleaned});
        if (!C.Run.empty())
          (void)Update(C.Run, [&](Run& r) -> Result<> {
            if (Worker* w = r.FindWorker(child)) w->about = cleaned;
            return {};
          });
      }
      facts(a, ctx, *table, res);
      return res;
    }
    int64_t teamSize = members(*table, child);
    bool leads = teamSize >= 1 && !C.Run.empty();
    // A team lead uses one level of the parent's team because its workers count in its own team; a
    // plain child brings all the levels below it. The whole chain counts every level either way.
    // With depth 1, chain 1 and one level below, a lead gives 2 levels, a plain child 3, and the
    // chain is 3 for both. A negative count from hopsUp is refused as well.
    int depth = hopsUp(*table, parent, true), chain = hopsUp(*table, parent, false), below = height(*table, child, 0);
    if (depth < 0 || chain < 0 || depth + (leads ? 1 : below + 1) > kTeamLevels || chain + below + 1 > kChainLength)
      return std::unexpected(tooDeep());

    auto pr = parentRun(a, ctx, P, parent, true);
    if (!pr) return std::unexpected(pr.error());
    Run run = std::move(*pr);
    auto [name, was] = adoptName(child, C);
    // Keeps what Release needs to put the pane back. A pane already adopted skips this, so after
    // moving from one parent to another it still returns to its state before the first adoption.
    if (C.Adopted != "1")
      (void)a.set(ctx, child, {"@kelm-prev-run", C.Run, "@kelm-prev-role", C.Role, "@kelm-prev-parent", C.Parent});
    std::string team = leads ? C.Run : "";
    if (auto m = markWorker(a, ctx, child, run.id, parent, name, team, tell, about, noBrief); !m)
      return std::unexpected(refuse(ErrorKind::Upstream, "tmux", m.error().message()));
    std::string parentKey;
    // parentKey is for workers below someone other than the coordinator; it stays empty when the
    // parent is the coordinator, known by pane or by key.
    if (parent != run.coordinator) {
      parentKey = a.ensureKey(ctx, parent);
      if (parentKey == run.coordinatorKey) parentKey.clear();
    }
    std::string agent = agents[child];
    (void)Update(run.id, [&](Run& r) -> Result<> {
      // A pane that worked in this run before gets its old record reopened, with name and
      // description as they were; otherwise a new record is added.
      if (Worker* w = r.FindWorker(child)) {
        w->done = false, w->summary.clear(), w->ended = 0, w->team = team, w->parentKey = parentKey;
      } else {
        Worker nw;
        nw.id = child, nw.name = name, nw.agent = agent, nw.window = C.Window, nw.started = Now(), nw.adopted = true;
        nw.team = team, nw.about = cleaned, nw.briefState = noBrief ? "skipped" : "asked", nw.parentKey = parentKey;
        r.MutableWorkers().push_back(std::move(nw));
      }
      return {};
    });
    res.run = run.id, res.parent = parent, res.child = child, res.name = name, res.team = team, res.was = was;

    Event e;
    e.kind = "adopt";
    e.run = run.id;
    e.to = child;
    e.toName = name;
    e.toKey = a.ensureKey(ctx, child);
    e.parent = parent;
    e.parentName = paneName(*table, parent);
    e.parentKey = a.ensureKey(ctx, parent);
    if (!was.empty()) e.was = was, e.now = name;
    e.about = cleaned;
    // A child taken from another parent has that parent named in the event. The key is looked up
    // only for a valid pane id, as it is read from that pane's options.
    if (C.Role == "worker" && !C.Parent.empty()) {
      e.wasParent = C.Parent;
      if (ValidPaneID(C.Parent)) e.wasParentKey = a.tmuxOpt(ctx, C.Parent, "@kelm-key");
    }
    a.treeEvent(c, *table, std::move(e));

    // The first table is from before the writes, so the panes are read again for the facts. If
    // that fails the adoption stands and facts gets an empty table.
    auto fresh = a.panes(ctx);
    facts(a, ctx, fresh ? *fresh : PaneTable{}, res);

    if (tell) {
      std::string where = P.Session == C.Session ? "window " + std::to_string(C.Window)
                                                 : "session " + C.Session + ", window " + std::to_string(C.Window);
      std::string head = "[kelm] The " + agent + " agent in pane " + child + " (" + where + ", " + q(name) + ")";
      if (leads) {
        parentLine = head + " is now your worker: it leads a team of " + std::to_string(teamSize) +
                     " workers, which stay its own. Give work to it alone, not to its team: kelm worker send " +
                     child + " \"<task>\". It reports once for the team. Its answer: kelm worker read " + child +
                     ". Wait for it: kelm worker wait " + child + ".";
        childLine = "[kelm] You are now a worker of the agent in pane " + parent +
                    ", and your workers stay yours. When it gives you a task, hand parts to your team as before, "
                    "collect their results, and report once: kelm worker done --summary \"<what the team did, and "
                    "how it was checked>\". The guide: kelm skills get worker. Nothing to do now.";
      } else {
        parentLine = head + " is now your worker, with its own conversation so far. Give it work: kelm worker send " +
                     child + " \"<task>\". Its answer: kelm worker read " + child + ". Wait for it: kelm worker wait " +
                     child + ".";
        childLine = "[kelm] You are now a worker of the agent in pane " + parent +
                    ". Keep what you know. When it gives you a task and you have done it, run: kelm worker done "
                    "--summary \"<what you did, and how you checked it>\". The guide: kelm skills get worker. "
                    "Nothing to do now.";
      }
      parentLine += " The guide: kelm skills get orchestrate.";
      if (!noBrief)
        parentLine += " It is asked for a brief of what it has done, once its turn ends: kelm worker wait " + child +
                      " --brief.";
      parentLine += " Nothing to do now unless the user asked for it.";
    }
  }
  if (tell) {
    // The parent's notice is finished before the worker's is typed, as tellBoth waits for its
    // threads. It also fills told, which the next line needs before it can add the child.
    res.told = tellBoth(a, ctx, parent, parentLine, "", "");
    (*res.told)[child] = tellWorker(a, ctx, child, childLine, noBrief, res);
  }
  return res;
}

// --- release ---------------------------------------------------------------

void settle(Adopter& a, const mux::Ctx& ctx, const std::string& parent, const std::string& child, const Run& run) {
  // Strips the coordinator marks from a parent with nothing left to coordinate. An objective, a
  // task, a worker on another machine or another local worker keeps them, and so does being a
  // worker itself.
  if (!ValidPaneID(parent) || !run.objective.empty() || !run.tasks.empty()) return;
  for (auto& w : run.Workers())
    if (!w.machine.empty()) return;
  auto table = a.panes(ctx);
  if (!table) return;
  // child is passed over because clearing its options may have failed and it could still name this
  // parent.
  for (auto& [id, p] : *table)
    if (id != child && p.Parent == parent) return;
  auto it = table->find(parent);
  if (it == table->end()) return;
  const Pane& p = it->second;
  if (p.Run == run.id && p.Role == "coordinator" && p.Parent.empty())
    unset(a, ctx, parent, {"@kelm-run", "@kelm-role"});
}

// Undoes Adopt: clears the worker marks, restores the saved run, role and parent, and takes the
// adopted record out of the run.
OpResult<AdoptResult> Release(Adopter& a, Context& c, const std::string& pane, bool tell) {
  const mux::Ctx& ctx = c.ctx;
  if (!ValidPaneID(pane)) return std::unexpected(refuse(ErrorKind::BadInput, "bad-pane", "bad pane id"));
  AdoptResult res;
  std::string parent, line;
  {
    std::lock_guard lk(a.membershipMutex());
    auto table = a.panes(ctx);
    if (!table) return std::unexpected(refuse(ErrorKind::Upstream, "tmux", "tmux: " + table.error().message()));
    auto it = table->find(pane);
    if (it == table->end()) return std::unexpected(refuse(ErrorKind::NotFound, "gone", "that pane is gone"));
    const Pane p = it->second;
    res.child = pane;
    // A pane without a parent is a success with only child filled in, so releasing a free pane is
    // no error.
    if (p.Parent.empty()) return res;
    parent = p.Parent;
    // Read before the clearing below, which removes these very options.
    std::string prevRun = a.tmuxOpt(ctx, pane, "@kelm-prev-run"), prevRole = a.tmuxOpt(ctx, pane, "@kelm-prev-role"),
                prevParent = a.tmuxOpt(ctx, pane, "@kelm-prev-parent");
    std::vector<std::string> clear{"@kelm-run",       "@kelm-role",        "@kelm-parent",     "@kelm-adopted",
                                   "@kelm-done",      "@kelm-summary",     "@kelm-outcome",    "@kelm-gen",
                                   "@kelm-prev-run",  "@kelm-prev-role",   "@kelm-prev-parent", "@kelm-in-run",
                                   "@kelm-about",     "@kelm-brief",       "@kelm-brief-state", "@kelm-brief-at",
                                   "@kelm-brief-sent", "@kelm-tell-later"};
    if (p.Adopted == "1") clear.insert(clear.end(), {"@kelm-name", "@kelm-task"});
    unset(a, ctx, pane, clear);
    // With no saved run, a pane that has workers under it stays the coordinator of its own run, or
    // its team would lose its head.
    if (prevRun.empty() && height(*table, pane, 0) > 0) prevRun = p.Run, prevRole = "coordinator";
    if (!prevRun.empty()) (void)a.set(ctx, pane, {"@kelm-run", prevRun});
    if (!prevRole.empty()) (void)a.set(ctx, pane, {"@kelm-role", prevRole});
    if (!prevParent.empty() && table->count(prevParent)) (void)a.set(ctx, pane, {"@kelm-parent", prevParent});
    std::string left = !p.InRun.empty() ? p.InRun : p.Run;
    if (!left.empty()) {
      std::optional<Run> after;
      (void)Update(left, [&](Run& r) -> Result<> {
        std::erase_if(r.workers, [&](const Worker& w) { return w.id == pane && w.adopted; });
        // settle needs the run as it is after the removal; without this copy, because the update
        // did not get this far, it is skipped.
        after = r;
        return {};
      });
      if (after) settle(a, ctx, parent, pane, *after);
    }
    Event e;
    e.kind = "release";
    e.run = left;
    e.to = pane;
    e.toName = p.Name;
    e.toKey = a.tmuxOpt(ctx, pane, "@kelm-key");
    e.wasParent = parent;
    if (ValidPaneID(parent)) {
      e.wasParentKey = a.tmuxOpt(ctx, parent, "@kelm-key");
      if (std::string n = paneName(*table, parent); !n.empty()) e.title = "no longer a worker of " + n;
    }
    a.treeEvent(c, *table, std::move(e));
    res.run = left, res.parent = parent, res.name = p.Name;
    // Chosen by the same test as the delivery further down: with a local parent this line is for
    // the parent and the pane gets its own, with any other parent it is for the pane.
    if (tell)
      line = ValidPaneID(parent) ? "[kelm] Pane " + pane + " (" + q(p.Name) +
                                       ") is no longer your worker: do not send it work. Nothing to do now."
                                 : "[kelm] You are no longer a worker of pane " + parent +
                                       ": no need to report to it. Nothing to do now.";
  }
  if (tell) {
    if (ValidPaneID(parent))
      res.told = tellBoth(a, ctx, parent, line,
                          pane, "[kelm] You are no longer a worker of pane " + parent +
                                    ": no need to report to it. Nothing to do now.");
    else res.told = tellBoth(a, ctx, pane, line, "", "");
  }
  return res;
}

}  // namespace kelm::orch
