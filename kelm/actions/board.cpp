// The board of one checkout: its workflows, each with its newest run, and
// the jobs of the runs worth watching, shared for 5 s per checkout and commit.
#include <algorithm>
#include <thread>

#include "kelm/actions/actions.hpp"
#include "kelm/base/format.hpp"

namespace kelm::actions {

namespace {

constexpr auto kBoardLife = std::chrono::seconds(5);
// Ten minutes, against five seconds for a board, as jobs are kept only for completed runs.
constexpr auto kDoneJobsLife = std::chrono::seconds(600);
constexpr std::size_t kWatched = 3;

// An empty value leaves its key out, so readers must take a missing key as empty.
template <typename T>
void putText(Json& j, const char* key, const T& v) {
  if (!v.empty()) j[key] = v;
}

// Holds the repository as well as the run, so runs of different repositories cannot mix.
// where.repo must be set.
std::string jobsKey(int64_t run, const Where& where) { return repoKey(*where.repo) + "|" + std::to_string(run); }

}  // namespace

// "run" is null for a workflow that has no run. "jobs" is null when they were not read, which
// differs from an empty array, where they were read and there were none.
Json to_json(const BoardWorkflow& w) {
  Json j = Json::object();
  putWorkflow(j, w.workflow);
  if (!w.run) {
    j["run"] = nullptr;
    return j;
  }
  Json r = to_json(w.run->run);
  if (w.run->Jobs) {
    Json jobs = Json::array();
    for (const auto& job : *w.run->Jobs) jobs.push_back(to_json(job));
    r["jobs"] = std::move(jobs);
  } else {
    r["jobs"] = nullptr;
  }
  j["run"] = std::move(r);
  return j;
}

namespace {
Json workflowsJSON(const std::vector<BoardWorkflow>& v) {
  Json a = Json::array();
  for (const auto& w : v) a.push_back(to_json(w));
  return a;
}
}  // namespace

Json to_json(const Board& b) {
  Json j = Json::object();
  j["state"] = b.State;
  j["provider"] = b.Provider;
  putText(j, "repo", b.Repo);
  putText(j, "host", b.Host);
  putText(j, "root", b.Root);
  putText(j, "branch", b.Branch);
  putText(j, "sha", b.Sha);
  j["pushed"] = b.Pushed;
  putText(j, "url", b.URL);
  putText(j, "detail", b.Detail);
  putText(j, "polledAt", b.PolledAt);
  putText(j, "remote", b.Remote);
  putText(j, "upstreamOf", b.UpstreamOf);
  if (!b.Workflows.empty()) j["workflows"] = workflowsJSON(b.Workflows);
  return j;
}

Json to_json(const BoardGroup& g) {
  Json j = Json::object();
  j["project"] = g.Project;
  j["state"] = g.State;
  putText(j, "provider", g.Provider);
  putText(j, "repo", g.Repo);
  putText(j, "host", g.Host);
  putText(j, "root", g.Root);
  putText(j, "branch", g.Branch);
  putText(j, "sha", g.Sha);
  // Optional here, unlike in Board: the key is missing when nobody knows whether the commit is
  // pushed, and false only when it is known not to be.
  if (g.Pushed) j["pushed"] = *g.Pushed;
  putText(j, "url", g.URL);
  putText(j, "pane", g.Pane);
  putText(j, "machine", g.Machine);
  putText(j, "detail", g.Detail);
  // Written even when empty, unlike the workflows below.
  Json owners = Json::array();
  for (const auto& o : g.Owners) owners.push_back(Json{{"name", o.Name}, {"pane", o.Pane}, {"how", o.How}});
  j["owners"] = std::move(owners);
  putText(j, "polledAt", g.PolledAt);
  j["stale"] = g.Stale;
  putText(j, "limitedUntil", g.LimitedUntil);
  putText(j, "upstreamOf", g.UpstreamOf);
  putText(j, "remote", g.Remote);
  if (!g.Workflows.empty()) j["workflows"] = workflowsJSON(g.Workflows);
  return j;
}

Json to_json(const Boards& b) {
  Json groups = Json::array(), skipped = Json::array();
  for (const auto& g : b.Groups) groups.push_back(to_json(g));
  for (const auto& s : b.Skipped) skipped.push_back(Json{{"name", s.Name}, {"pane", s.Pane}, {"why", s.Why}});
  return Json{{"pane", b.Pane}, {"polledAt", b.PolledAt}, {"groups", groups}, {"skipped", skipped}};
}

// Picks the runs whose jobs are worth a call. Each file counts with its first run in the list, so
// the list must come newest first. Unfinished runs go first, then failed ones. With limit 3, two
// running, two failed and one passed give both running and the newer failed one.
std::vector<int64_t> watchRuns(const std::vector<Run>& runs, std::size_t limit) {
  // Points into runs, which must stay unchanged until the IDs are collected.
  std::vector<const Run*> firsts;
  for (const auto& r : runs)
    if (std::none_of(firsts.begin(), firsts.end(), [&](const Run* f) { return f->file == r.file; }))
      firsts.push_back(&r);
  std::stable_sort(firsts.begin(), firsts.end(), [](const Run* a, const Run* b) { return a->CreatedAt > b->CreatedAt; });
  std::vector<int64_t> ids;
  for (int pass = 0; pass < 2; ++pass)
    for (const Run* r : firsts) {
      if (ids.size() >= limit) return ids;
      bool done = r->Status == "completed";
      // Pass 0 takes unfinished runs, pass 1 completed ones that failed. A completed run that did
      // not fail is in neither.
      if (pass == 0 ? !done : done && Failed(r->Conclusion)) ids.push_back(r->ID);
    }
  return ids;
}

std::vector<BoardWorkflow> latestRuns(const std::vector<Workflow>& workflows, const std::vector<Run>& runs,
                                      const std::map<int64_t, std::vector<actions::Job>>* jobs) {
  std::map<std::string, const Run*> newest;
  // emplace does nothing when the file is already there, so the first run of each file stays. This
  // relies on the same newest-first order as watchRuns and keeps the two in step.
  for (const auto& r : runs) newest.emplace(r.file, &r);
  std::vector<BoardWorkflow> out;
  for (const auto& w : workflows) {
    BoardWorkflow bw{w, std::nullopt};
    if (auto it = newest.find(w.File); it != newest.end()) {
      BoardRun br{*it->second, std::nullopt};
      // jobs may be null. A run that is not in the map was not watched, and its Jobs stay unset.
      if (jobs)
        if (auto j = jobs->find(br.run.ID); j != jobs->end()) br.Jobs = j->second;
      bw.run = std::move(br);
    }
    out.push_back(std::move(bw));
  }
  return out;
}

// Takes mu_ itself, so the caller must not hold it. The jobs are returned as a copy that stays
// valid once the lock is gone.
std::optional<std::vector<actions::Job>> Actions::keptJobs(int64_t run, const Where& where) {
  std::lock_guard lock(mu_);
  auto it = doneJobs_.find(jobsKey(run, where));
  if (it == doneJobs_.end() || clock->now() - it->second.at >= kDoneJobsLife) return std::nullopt;
  return it->second.v;
}

void Actions::keepJobs(int64_t run, const std::vector<actions::Job>& jobs, const Where& where) {
  std::lock_guard lock(mu_);
  auto now = clock->now();
  // Old entries are cleared only when new ones arrive, which keeps the map from growing with every
  // run ever seen.
  std::erase_if(doneJobs_, [&](const auto& e) { return now - e.second.at > kDoneJobsLife; });
  doneJobs_[jobsKey(run, where)] = {jobs, now};
}

// Reads the runs, then the jobs of the watched ones in parallel. Call it without mu_, because
// keptJobs and keepJobs lock it.
CiResult<std::pair<std::vector<Run>, std::map<int64_t, std::vector<actions::Job>>>> Actions::fetchBoard(
    const mux::Ctx& ctx, const std::string& sha, const Where& where) {
  std::vector<std::string> extra = {"-F", "per_page=50"};
  // The branch decides when there is one; the commit is used only without it, as on a detached
  // HEAD.
  if (!where.Branch.empty()) extra.insert(extra.end(), {"-f", "branch=" + where.Branch});
  else if (!sha.empty()) extra.insert(extra.end(), {"-f", "head_sha=" + sha});
  auto j = api(ctx, "repos/" + where.repo->Slug() + "/actions/runs", where, extra);
  if (!j) return std::unexpected(j.error());
  std::vector<Run> runs;
  try {
    runs = internal::restRuns(*j);
  } catch (const std::exception& e) {
    return std::unexpected(internal::somethingElse(e.what()));
  }
  std::vector<int64_t> watched = watchRuns(runs, kWatched);
  // Sized before the threads start and never resized, so each thread can write its own element
  // without a lock.
  std::vector<std::optional<CiResult<std::vector<actions::Job>>>> places(watched.size());
  {
    // Leaving this block joins the threads. Only then is every place filled, and the references
    // they captured are no longer in use.
    std::vector<std::jthread> readers;
    for (std::size_t i = 0; i < watched.size(); ++i) {
      int64_t id = watched[i];
      bool completed = std::any_of(runs.begin(), runs.end(),
                                   [&](const Run& r) { return r.ID == id && r.Status == "completed"; });
      if (completed)
        if (auto kept = keptJobs(id, where)) {
          places[i] = std::move(*kept);
          continue;
        }
      readers.emplace_back([this, &ctx, &where, &places, i, id, completed] {
        auto jobs = Jobs(ctx, id, where);
        // Failures and unfinished runs are not kept, so the next board reads them again.
        if (jobs && completed) keepJobs(id, *jobs, where);
        places[i] = std::move(jobs);
      });
    }
  }
  std::map<int64_t, std::vector<actions::Job>> jobs;
  for (std::size_t i = 0; i < watched.size(); ++i) {
    // One failed read fails the whole board, even if the other jobs arrived.
    if (!*places[i]) return std::unexpected(places[i]->error());
    jobs[watched[i]] = std::move(**places[i]);
  }
  return std::pair{std::move(runs), std::move(jobs)};
}

// Lets one caller read while others asking for the same key wait for its result. where.repo must
// be set, and mu_ must not be held.
CiResult<Actions::boardEntry> Actions::boardData(const mux::Ctx& ctx, const std::string& sha, const Where& where) {
  const boardKey key{repoKey(*where.repo), where.Root, where.Branch, sha};
  std::unique_lock lock(mu_);
  // Looks the key up afresh after each wait, since the entry may have been erased or replaced
  // while the lock was released.
  for (auto it = boards_.find(key); it != boards_.end(); it = boards_.find(key)) {
    // The copied pointer keeps the signal alive even if the entry is erased during the wait.
    if (auto sig = it->second.done) {
      lock.unlock();
      if (!sig->wait(ctx)) return std::unexpected(Failure(TimedOut()));
      lock.lock();
      continue;
    }
    if (!it->second.err && clock->now() - it->second.at < kBoardLife) return it->second;
    // While the host is held back the last good read stands, however old.
    if (!it->second.err && heldBack(where.repo->Host)) return it->second;
    break;
  }
  if (heldBack(where.repo->Host)) return std::unexpected(Failure(internal::HeldBack()));
  auto now = clock->now();
  // Entries still being read are spared, because their reader will come back to fill them in.
  std::erase_if(boards_, [&](const auto& e) { return !e.second.done && now - e.second.at > kBoardLife; });
  auto sig = std::make_shared<Signal>();
  // Put in place before the lock is released, so that a second caller finds the signal and does
  // not start another read.
  boards_[key] = boardEntry{};
  boards_[key].done = sig;
  lock.unlock();

  // Files and network are read without the lock. Holding it would stall other boards and deadlock
  // in keptJobs. For a remote, the workflows came along in where.
  std::vector<Workflow> workflows = where.remote.empty() ? ReadWorkflows(where.Root) : where.wfs;
  auto fetched = fetchBoard(ctx, sha, where);

  lock.lock();
  if (!fetched && isRateLimit(fetched.error().message())) backOff(where.repo->Host, std::chrono::seconds(0), std::nullopt);
  boardEntry& e = boards_[key];
  e.at = clock->now();
  e.workflows = std::move(workflows);
  if (fetched) {
    e.runs = std::move(fetched->first);
    e.jobs = std::move(fetched->second);
  } else {
    e.err = fetched.error();
  }
  // Cleared before the signal fires. Woken callers still need mu_, so they see either the finished
  // entry or, after a failure, none, and then one of them reads again.
  e.done = nullptr;
  sig->fire();
  boardEntry out = e;
  // A failure is never kept: whoever asks next reads again.
  if (!fetched) {
    boards_.erase(key);
    return std::unexpected(fetched.error());
  }
  return out;
}

// The board is filled as far as known even when a failure comes with it, so a caller can still
// show the repository and branch.
std::pair<actions::Board, std::optional<Failure>> Actions::Board(const mux::Ctx& ctx, const Where& where) {
  actions::Board b;
  b.State = where.State;
  b.Root = where.Root;
  b.Branch = where.Branch;
  b.Detail = where.Detail;
  if (where.repo) {
    b.Repo = where.repo->Slug();
    b.Host = where.repo->Host;
    b.URL = where.repo->URL() + "/actions";
  }
  b.Remote = where.remote;
  b.UpstreamOf = where.upstreamOf;
  if (where.State != "ok") return {std::move(b), std::nullopt};
  std::string sha;
  // There is no local checkout to ask for a head here, so sha stays empty.
  if (!where.remote.empty()) {
    b.Pushed = true;
  } else {
    Head h = head(ctx, where.Root);
    sha = h.Sha;
    // Shortened for display only; boardData gets the full sha.
    b.Sha = sha.substr(0, 7);
    b.Pushed = h.Pushed;
  }
  auto entry = boardData(ctx, sha, where);
  // Being held back is a state to show and not a failure. It arises only when there is no earlier
  // good read to fall back on.
  if (!entry && entry.error().is(internal::HeldBack())) {
    b.State = "limited";
    return {std::move(b), std::nullopt};
  }
  if (!entry) return {std::move(b), entry.error()};
  // The time of the read itself, which may lie before this call when the board was shared.
  b.PolledAt = rfc3339(entry->at);
  b.Workflows = latestRuns(entry->workflows, entry->runs, &entry->jobs);
  return {std::move(b), std::nullopt};
}

}  // namespace kelm::actions
