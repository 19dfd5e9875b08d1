// A checkout's upstream repositories: located from its other remotes, with
// their default branch, archived state and active workflows read from
// GitHub and kept for 10 minutes (30 s after a failure).
#include <algorithm>

#include "kelm/actions/actions.hpp"
#include "kelm/base/format.hpp"

namespace kelm::actions {

namespace {

constexpr auto kMetaLife = std::chrono::seconds(600);
constexpr auto kMetaFailedLife = std::chrono::seconds(30);
constexpr auto kUpstreamReadLimit = std::chrono::seconds(30);
constexpr std::size_t kMaxWorkflows = 64;

std::string metaKey(const Repo& r) { return to_lower(repoKey(r)); }

std::string textOf(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::vector<Workflow> apiWorkflows(const Json& list) {
  std::vector<Workflow> out;
  if (!list.is_array()) return out;
  for (const auto& w : list) {
    if (!w.is_object()) continue;
    std::string path = textOf(w, "path"), state = textOf(w, "state"), name = textOf(w, "name");
    if (!path.starts_with(".github/workflows/") || state.starts_with("disabled")) continue;
    Workflow wf;
    wf.File = workflowFile(path);
    wf.Name = name.empty() || name == path ? wf.File : name;
    out.push_back(std::move(wf));
  }
  std::stable_sort(out.begin(), out.end(), [](const Workflow& a, const Workflow& b) { return a.File < b.File; });
  if (out.size() > kMaxWorkflows) out.resize(kMaxWorkflows);
  return out;
}

const Actions::upMeta* Actions::keptMeta(const Repo& r) {
  auto it = metas_.find(metaKey(r));
  return it != metas_.end() && it->second.at ? &it->second : nullptr;
}

std::shared_ptr<Signal> Actions::startMeta(const Where& where) {
  std::lock_guard lock(mu_);
  upMeta& m = metas_[metaKey(*where.repo)];
  if (m.reading) return m.reading;
  if (m.at && clock->now() - *m.at < (m.err ? kMetaFailedLife : kMetaLife)) return nullptr;
  if (heldBack(where.repo->Host)) return nullptr;
  auto sig = std::make_shared<Signal>();
  m.reading = sig;
  task([this, where, sig](std::stop_token stop) { readMeta(mux::Ctx(stop).with_timeout(kUpstreamReadLimit), where, sig); });
  return sig;
}

CiResult<Actions::upMeta> Actions::fetchMeta(const mux::Ctx& ctx, const Where& where, bool& skipped) {
  const Repo& r = *where.repo;
  // A limit met by any read of the host holds back this one's next call too.
  auto held = [&] {
    std::lock_guard lock(mu_);
    return skipped = heldBack(r.Host);
  };
  upMeta m;
  if (held()) return m;
  auto repo = api(ctx, "repos/" + r.Slug(), where);
  if (!repo) return std::unexpected(repo.error());
  if (!repo->is_object()) return std::unexpected(internal::somethingElse("the repository is not an object"));
  m.branch = textOf(*repo, "default_branch");
  if (m.branch.empty()) return std::unexpected(Failure(Error("GitHub gave " + r.Slug() + " no default branch")));
  auto archived = repo->find("archived");
  m.archived = archived != repo->end() && archived->is_boolean() && archived->get<bool>();
  m.repo = r;
  std::string full = textOf(*repo, "full_name");
  if (auto slash = full.find('/'); slash != std::string::npos && slash > 0 && slash + 1 < full.size()) {
    m.repo->Owner = full.substr(0, slash);
    m.repo->Name = full.substr(slash + 1);
  }
  if (held()) return m;
  auto wfs = api(ctx, "repos/" + r.Slug() + "/actions/workflows", where, {"-F", "per_page=100"});
  if (!wfs) return std::unexpected(wfs.error());
  if (!wfs->is_object()) return std::unexpected(internal::somethingElse("the workflows are not an object"));
  m.workflows = apiWorkflows(wfs->value("workflows", Json::array()));
  return m;
}

void Actions::readMeta(const mux::Ctx& ctx, Where w, std::shared_ptr<Signal> sig) {
  bool skipped = false;
  auto got = fetchMeta(ctx, w, skipped);
  std::lock_guard lock(mu_);
  upMeta& m = metas_[metaKey(*w.repo)];
  m.reading = nullptr;
  sig->fire();
  if (skipped) return;
  if (!got && isRateLimit(got.error().message())) {
    backOff(w.repo->Host, std::chrono::seconds(0), std::nullopt);
    return;
  }
  m.at = clock->now();
  if (!got) {
    m.err = got.error();
    return;
  }
  m.err.reset();
  m.branch = got->branch;
  m.archived = got->archived;
  m.repo = got->repo;
  m.workflows = std::move(got->workflows);
}

Where Actions::upWhere(const mux::Ctx& ctx, std::optional<Clock::time_point> until, const Where& where,
                       const Remote& remote) {
  Where u;
  u.State = "ok";
  u.Root = where.Root;
  u.repo = remote.repo;
  u.gh = where.gh;
  u.remote = remote.Name;
  u.upstreamOf = where.Root;
  auto [yes, detail] = authed(ctx, where.gh, remote.repo.Host);
  if (!yes) {
    u.State = "no-auth";
    u.Detail = detail;
    return u;
  }
  if (auto sig = startMeta(u)) sig->wait(ctx, until);
  std::lock_guard lock(mu_);
  const upMeta* m = keptMeta(remote.repo);
  if (!m) {
    u.State = heldBack(remote.repo.Host) ? "limited" : "loading";
  } else if (m->err) {
    u.State = "error";
    u.Detail = errLine(*m->err);
  } else {
    if (m->repo) u.repo = m->repo;
    u.Branch = m->branch;
    u.wfs = m->workflows;
    if (m->archived) u.State = "archived";
  }
  return u;
}

}  // namespace kelm::actions
