/*
 * Answers two requests about workers that own a git worktree: showing one worker's changes, and
 * merging its branch while the rest of its fan is cleared away. A pick goes in a fixed order:
 * uncommitted work is refused or committed, the branch is merged, and only after a real merge are
 * the other members closed and their worktrees removed. The stored run is updated last. The HTTP
 * side turns the outcome into a status and then closes readers of the removed trees.
 */
#include "kelm/orch/pick.hpp"

#include <chrono>

#include "kelm/orch/adopter.hpp"
#include "kelm/base/format.hpp"
#include "kelm/base/jsonfields.hpp"
#include "kelm/orch/trees.hpp"

namespace kelm::orch {

using fields::put;
using namespace std::chrono_literals;

namespace {

// An empty list becomes JSON null, not an empty array, so a client must accept both null and an
// array.
Json listOrNull(const std::vector<std::string>& v) { return v.empty() ? Json(nullptr) : Json(v); }

std::string joined(const std::vector<std::string>& v, const char* sep) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : sep) + s;
  return out;
}

// A tree id wins over a pane when both are given, and it still finds a worker whose pane is gone.
// An unknown worker and one without a worktree get the same 404.
void serveChanges(httpd::ResponseWriter& w, httpd::Request& r) {
  std::string tree = r.query.get("tree");
  auto found = !tree.empty() ? FindTree(tree) : FindWorker(r.query.get("pane"));
  std::optional<Worktree> wt = found ? WorkerTree(found->second) : std::nullopt;
  if (!wt) return orch::writeJSON(w, 404, Json{{"error", "no worker with a worktree there"}});
  const auto& [run, worker] = *found;
  auto ch = wt->Changes(false);
  if (!ch) return orch::writeJSON(w, 500, Json{{"error", ch.error().message()}});
  auto& [status, diff] = *ch;
  // The flag is taken before the cut, since afterwards the size no longer tells. A diff of exactly
  // maxDiffBytes is whole.
  bool truncated = diff.size() > maxDiffBytes;
  if (truncated) diff.resize(maxDiffBytes);
  Json j{{"tree", wt->TreeID()}, {"baseKind", wt->BaseKind()}};
  put(j, "snapshot", wt->Snapshot);
  j["baseLine"] = wt->BaseLine();
  j["id"] = worker.id;
  j["name"] = worker.name;
  j["run"] = run.id;
  j["branch"] = wt->Branch;
  j["base"] = wt->Base;
  j["path"] = wt->Path;
  j["repo"] = wt->Repo;
  j["status"] = std::move(status);
  j["diff"] = std::move(diff);
  j["done"] = worker.done;
  put(j, "summary", worker.summary);
  // The member list includes the worker itself. Workers outside a fan get neither key, as an empty
  // fan name would match all other workers without one.
  if (const Worker* again = run.FindWorker(worker.id); again && !again->fan.empty()) {
    j["fan"] = again->fan;
    Json members = Json::array();
    for (const auto& m : run.Workers())
      if (m.fan == again->fan) members.push_back(ToJSON(Member(m)));
    j["members"] = std::move(members);
  }
  put(j, "truncated", truncated);
  orch::writeJSON(w, 200, j);
}

// Statuses tell the failures apart: 400 for a body that does not parse or has wrong types, 404 for
// an unknown pane, and 409 for a pick that was refused, failed or met conflicts.
void servePick(httpd::ResponseWriter& w, httpd::Request& r,
               const std::function<Result<>(const mux::Ctx&, const std::string& pane)>& close,
               const std::function<std::string(const mux::Ctx&, const std::string& tree)>& askerOf) {
  auto body = decodeSmall(r);
  std::string pane;
  bool commit = false, keep = false;
  if (!body || !body->is_object() || !fields::get(*body, "pane", pane) || !fields::get(*body, "commit", commit) ||
      !fields::get(*body, "keep", keep))
    return orch::writeJSON(w, 400, Json{{"error", "bad body"}});
  auto found = FindWorker(pane);
  if (!found) return orch::writeJSON(w, 404, Json{{"error", "no such worker"}});
  // Closing panes and readers is quick tmux work; git's own work has no bound here.
  mux::Ctx ctx = mux::Ctx().with_timeout(60s);
  // Stays empty without a close callback, and Pick then closes no panes. It borrows ctx and close
  // by reference, which is enough because Pick uses it only during the call.
  ClosePane closeOne;
  if (close) closeOne = [&](const std::string& p) { return close(ctx, p); };
  auto [res, err] = Pick(found->first, pane, commit, keep, closeOne);
  // Here err is true on success. Readers are closed only for trees that were really removed, and
  // only those whose close succeeded are reported.
  if (err && close && askerOf)
    for (const auto& tree : res.Trees)
      if (std::string reader = askerOf(ctx, tree); !reader.empty() && close(ctx, reader)) res.Readers.push_back(reader);
  // Null means the pick stopped before the merge was tried; a failed merge still sends its result.
  Json result = res.Merge ? ToJSON(res) : Json(nullptr);
  if (!err) return orch::writeJSON(w, 409, Json{{"error", err.error().message()}, {"result", result}});
  // Conflicts arrive as a successful Pick with nothing merged, so they need their own check to
  // become a 409.
  if (res.Merge && !res.Merge->Conflicts.empty()) {
    const auto& m = *res.Merge;
    const Worker* picked = found->first.FindWorker(pane);
    std::string branch = picked ? WorkerTree(*picked).value_or(Worktree{}).Branch : "";
    return orch::writeJSON(w, 409,
                           Json{{"error", branch + " conflicts with " + m.Into + " in " + joined(m.Conflicts, ", ") +
                                              ", so nothing was merged: have the worker merge " + m.Into +
                                              " into its branch and resolve them, then merge again"},
                                {"result", result}});
  }
  orch::writeJSON(w, 200, Json{{"ok", true}, {"result", result}});
}

}  // namespace

Json ToJSON(const FanMember& m) {
  Json j{{"id", m.ID}, {"name", m.Name}, {"agent", m.Agent}, {"done", m.Done}};
  put(j, "summary", m.Summary);
  put(j, "branch", m.Branch);
  j["stat"] = m.Stat;
  j["dirty"] = m.Dirty;
  return j;
}

// A worker without a worktree still yields a member, with branch and stat empty and dirty false.
FanMember Member(const Worker& w) {
  FanMember m{w.id, w.name, w.agent, w.done, w.summary, "", "", false};
  if (auto wt = WorkerTree(w)) {
    m.Branch = wt->Branch;
    // git starts the summary with a blank.
    if (wt->Check()) m.Stat = std::string(trim(gitWith({"-C", wt->Path}, wt->Path, {"diff", "--shortstat", wt->Base}).out));
    // A failed check shows as not dirty. That is enough for display; Pick asks again itself and
    // treats a failure as dirty before it removes anything.
    m.Dirty = wt->Dirty().value_or(false);
  }
  return m;
}

// The lists differ when empty: removed and closed are sent as null, while trees and readers are
// left out.
Json ToJSON(const PickResult& p) {
  Json j{{"merge", p.Merge ? ToJSON(*p.Merge) : Json(nullptr)},
         {"removed", listOrNull(p.Removed)},
         {"closed", listOrNull(p.Closed)}};
  put(j, "trees", p.Trees);
  put(j, "readers", p.Readers);
  return j;
}

std::pair<PickResult, Result<>> Pick(Run& run, const std::string& id, bool commit, bool keep,
                                     const ClosePane& close) {
  PickResult res;
  const Worker* picked = run.FindWorker(id);
  std::optional<Worktree> wt = picked ? WorkerTree(*picked) : std::nullopt;
  if (!wt) return {res, fail(id + " has no worktree")};
  auto dirty = wt->Dirty();
  if (!dirty) return {res, fail(dirty.error())};
  // Must be settled before the merge, which takes only what the branch has committed.
  if (*dirty) {
    if (!commit) return {res, fail(id + " has changes not committed: ask it to commit, or pick with commit")};
    if (auto c = wt->Commit("kelm worker " + picked->name); !c) return {res, c};
  }
  auto [merge, err] = wt->Merge(false);
  res.Merge = merge;
  // Conflicts leave err fine but Merged false, so both are tested. The fan must survive whenever
  // the branch did not get in.
  if (!err || !merge.Merged || keep) return {res, err};
  std::string fan = picked->fan;
  // Without this return, the empty name would match every worker outside a fan, and the loop would
  // close them all.
  if (fan.empty()) return {res, {}};
  std::vector<std::string> cleared;
  for (auto& m : run.MutableWorkers()) {
    if (m.id == id || m.fan != fan) continue;
    // A pane that fails to close is merely missing from the list; its worktree is still
    // considered.
    if (close && close(m.id)) res.Closed.push_back(m.id);
    // Changes not committed yet exist nowhere else: such a member keeps its
    // worktree and branch, and is looked at again after its pane closed so
    // nothing it wrote at the last moment is lost.
    auto t = WorkerTree(m);
    if (!t) continue;
    // An unreadable state counts as dirty, so doubt keeps the work.
    if (auto dirty = t->Dirty(); !dirty || *dirty) continue;
    if (t->Remove(true, false)) {
      res.Removed.push_back(t->Path);
      res.Trees.push_back(t->TreeID());
      SetWorkerTree(m, std::nullopt);
      cleared.push_back(m.id);
    }
  }
  // Written back under the run's lock on a fresh read, so what another
  // writer changed while git merged is kept.
  auto saved = Update(run.id, [&](Run& now) -> Result<> {
    // Only the ids whose worktrees went are touched. A worker no longer in the fresh record is
    // skipped.
    for (const auto& c : cleared)
      if (Worker* m = now.FindWorker(c)) SetWorkerTree(*m, std::nullopt);
    return {};
  });
  // A failed save is reported beside the full result, because the merge and the removals have
  // already happened.
  return {res, saved};
}

void ServeChanges(httpd::ResponseWriter& w, httpd::Request& r) { serveChanges(w, r); }

void ServePick(httpd::ResponseWriter& w, httpd::Request& r,
               const std::function<Result<>(const mux::Ctx&, const std::string& pane)>& close,
               const std::function<std::string(const mux::Ctx&, const std::string& tree)>& askerOf) {
  servePick(w, r, close, askerOf);
}

}  // namespace kelm::orch
