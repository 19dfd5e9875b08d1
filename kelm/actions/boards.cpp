// The boards of a pane's team: one group per checkout the members work in,
// each followed by its upstreams, filled from the overview cache within 4 s.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "kelm/actions/actions.hpp"
#include "kelm/base/format.hpp"

namespace kelm::actions {

namespace {

// Upstream groups come on top of this: they are added after the cut, so a reply can hold more than
// 16.
constexpr std::size_t kMaxGroups = 16;
constexpr std::size_t kMaxBelow = 8;
constexpr auto kBoardsWait = std::chrono::seconds(4);
constexpr auto kCheckoutPeriod = std::chrono::seconds(30);
constexpr auto kUpstreamPeriod = std::chrono::seconds(120);

// Compares device and inode, so a link and its target match. A path that cannot be stat'ed matches
// nothing, itself included.
bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

// A group while it is built, with what its read needs. Boards owns each one through a unique_ptr,
// so the raw pointers in order, toRead and ups stay valid while the owning vector grows.
struct Actions::groupAt {
  BoardGroup g;
  Where w;
  Head h;
  int cwd = -1;
  int first = 0;
  bool remote = false;
  boardKey key;
  std::chrono::seconds ttl = kCheckoutPeriod;
  std::vector<groupAt*> ups;
  bool up = false;
  OvGroup ov() const { return OvGroup{key, ttl, w, h.Sha, up}; }
};

// Gives what Locate finds for the folder itself or, failing that, the checkouts directly below it
// in name order. When the list is empty the string says why, in the words Boards puts in Skipped.
std::pair<std::vector<Actions::found>, std::string> Actions::checkouts(const mux::Ctx& ctx, const std::string& folder) {
  namespace fs = std::filesystem;
  Where w = Locate(ctx, folder);
  if (w.State != "not-git") return {{found{std::move(w), "cwd"}}, ""};
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return {{}, "not-git"};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return {{}, "not-git"};
    std::string name = it->path().filename().string();
    if (name.starts_with(".")) continue;
    std::error_code sec;
    // A link to a folder is not one, and neither is a .git that is a file.
    if (!fs::is_directory(it->symlink_status(sec))) continue;
    if (!fs::is_directory(fs::symlink_status(it->path() / ".git", sec))) continue;
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  // Candidates are counted before Locate runs on them: nine names are refused as a whole, even if
  // some would turn out not to be checkouts.
  if (names.size() > kMaxBelow) return {{}, "too-many"};
  std::vector<found> out;
  for (const auto& n : names) {
    Where sub = Locate(ctx, (fs::path(folder) / n).string());
    if (sub.State != "not-git") out.push_back({std::move(sub), "below"});
  }
  if (out.empty()) return {{}, "not-git"};
  return {std::move(out), ""};
}

// Accepts root only if it is an absolute path to an existing directory and also the root of a
// checkout that checkouts() gives for the folder.
std::optional<Where> Actions::AtRoot(const mux::Ctx& ctx, const std::string& folder, const std::string& root) {
  struct stat st {};
  if (root.empty() || root[0] != '/' || ::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  for (auto& f : checkouts(ctx, folder).first)
    if (!f.where.Root.empty() && sameFile(f.where.Root, root)) return std::move(f.where);
  return std::nullopt;
}

namespace {

BoardGroup newGroup(const std::string& sha, bool pushed, const std::string& pane, const Where& w) {
  BoardGroup g;
  g.State = w.State;
  g.Root = w.Root;
  g.Branch = w.Branch;
  g.Detail = w.Detail;
  g.Provider = "github";
  g.Pane = pane;
  g.Project = std::filesystem::path(w.Root).filename().string();
  if (w.repo) {
    g.Project = w.repo->Name;
    g.Repo = w.repo->Slug();
    g.Host = w.repo->Host;
    g.URL = w.repo->URL() + "/actions";
  }
  if (w.State == "ok") {
    // Only the shown commit is shortened; the group's key keeps the whole one. In other states
    // Pushed stays null, which is not the same as false.
    g.Sha = sha.substr(0, 7);
    g.Pushed = pushed;
  }
  return g;
}

}  // namespace

// On entry toRead holds no upstreams. Each other remote of an "ok" checkout becomes a group in its
// parent's ups, and those whose lookup gave "ok" join toRead so that Boards reads them too.
void Actions::upstreams(const mux::Ctx& ctx, std::vector<std::unique_ptr<groupAt>>& groups,
                        std::vector<groupAt*>& toRead, Clock::time_point until) {
  std::vector<std::pair<groupAt*, Remote>> asked;
  for (groupAt* g : toRead)
    if (!g->remote && g->g.State == "ok")
      for (const auto& r : g->w.others) asked.emplace_back(g, r);
  if (asked.empty()) return;
  // Sized before the threads start, so each writes its own element without a lock. The jthreads
  // join where the block closes, and found is read only after that.
  std::vector<Where> found(asked.size());
  {
    std::vector<std::jthread> lookups;
    for (std::size_t i = 0; i < asked.size(); ++i)
      lookups.emplace_back([&, i] { found[i] = upWhere(ctx, until, asked[i].first->w, asked[i].second); });
  }
  // Copied before the loop adds to toRead, so an upstream is matched against checkouts and not
  // against another upstream.
  const std::vector<groupAt*> checkouts = toRead;
  for (std::size_t i = 0; i < asked.size(); ++i) {
    groupAt& parent = *asked[i].first;
    const Where& uw = found[i];
    auto u = std::make_unique<groupAt>();
    BoardGroup& g = u->g;
    g.Project = uw.repo->Name;
    g.State = uw.State;
    g.Provider = "github";
    g.Repo = uw.repo->Slug();
    g.Host = uw.repo->Host;
    g.URL = uw.repo->URL() + "/actions";
    g.Root = g.UpstreamOf = parent.w.Root;
    g.Branch = uw.Branch;
    g.Pane = parent.g.Pane;
    g.Detail = uw.Detail;
    g.Remote = asked[i].second.Name;
    u->w = uw;
    u->up = true;
    u->ttl = kUpstreamPeriod;
    // Root and commit are left empty, so two checkouts with the same upstream share one cache
    // entry.
    u->key = boardKey{to_lower(repoKey(*uw.repo)), "", uw.Branch, ""};
    if (uw.State == "ok") {
      // The same repository checked out here on its default branch: both
      // groups show one read.
      for (groupAt* c : checkouts)
        if (!c->remote && c->g.State == "ok" && c->g.Branch == uw.Branch && c->w.repo && sameRepo(*c->w.repo, *uw.repo)) {
          u->key = c->key;
          u->ttl = c->ttl;
          u->h = c->h;
          break;
        }
      toRead.push_back(u.get());
    }
    parent.ups.push_back(u.get());
    groups.push_back(std::move(u));
  }
}

// Needs mu_ held, a repo in ga.w and State "ok" on entry. The state stays "ok" only if the cache
// has runs to show.
void Actions::fillGroup(groupAt& ga) {
  BoardGroup& g = ga.g;
  auto now = clock->now();
  auto it = overview_.find(ga.key);
  const ovEntry* e = it == overview_.end() ? nullptr : &it->second;
  bool good = e && e->at && !e->err;
  if (good) {
    // The entry may be shared with a checkout of the same repository, so an upstream takes its
    // workflows from its own lookup and just the runs from the entry.
    const std::vector<Workflow>& wfs = ga.up ? ga.w.wfs : e->workflows;
    g.PolledAt = rfc3339(*e->at);
    g.Workflows = latestRuns(wfs, e->runs, nullptr);
    g.Stale = now - *e->at >= ga.ttl || e->reading != nullptr;
  }
  // A hold covers the whole host and is looked at before the group's own error. Good runs stay
  // visible but stale; without them the state is "limited".
  auto held = limited_.find(ga.w.repo->Host);
  if (held != limited_.end() && held->second.until > now) {
    g.LimitedUntil = rfc3339(held->second.until);
    if (good) g.Stale = true;
    else g.State = "limited";
  } else if (e && e->err && !e->reading) {
    // Not reached while a new read is running: a past error then shows as "loading".
    g.State = "error";
    g.Detail = errLine(*e->err);
  } else if (!good) {
    g.State = "loading";
  }
}

actions::Boards Actions::Boards(const mux::Ctx& ctx, const std::string& pane, const std::vector<Member>& members,
                                const PaneCwdFn& paneCwd) {
  actions::Boards out;
  out.Pane = pane;
  std::vector<std::unique_ptr<groupAt>> groups;
  std::vector<groupAt*> order;
  int counter = 0;
  auto find = [&](auto match) {
    auto it = std::find_if(order.begin(), order.end(), match);
    return it == order.end() ? nullptr : *it;
  };
  // A new group, numbered in the order groups are made.
  auto made = [&] {
    groups.push_back(std::make_unique<groupAt>());
    groupAt* g = groups.back().get();
    g->first = counter++;
    order.push_back(g);
    return g;
  };
  for (const auto& m : members) {
    if (!m.Machine.empty()) {
      groupAt* g = find([&](groupAt* x) { return x->remote && x->g.Machine == m.Machine; });
      if (!g) {
        g = made();
        g->g.State = "remote";
        g->g.Machine = m.Machine;
        g->remote = true;
      }
      g->g.Owners.push_back({m.Name, m.Pane, "remote"});
      continue;
    }
    auto folder = paneCwd(ctx, m.Pane);
    if (!folder || folder->empty() || (*folder)[0] != '/') {
      out.Skipped.push_back({m.Name, m.Pane, "no-pane"});
      continue;
    }
    auto [found, why] = checkouts(ctx, *folder);
    if (found.empty()) {
      out.Skipped.push_back({m.Name, m.Pane, why});
      continue;
    }
    for (auto& f : found) {
      Head h;
      if (f.where.State == "ok") h = head(ctx, f.where.Root);
      boardKey key{f.where.repo ? repoKey(*f.where.repo) : "", f.where.Root, f.where.Branch, h.Sha};
      groupAt* g = find([&](groupAt* x) { return !x->remote && x->key == key; });
      if (!g) {
        g = made();
        // Has to run before the next line moves f.where away.
        g->g = newGroup(h.Sha, h.Pushed, m.Pane, f.where);
        g->w = std::move(f.where);
        g->h = h;
        g->key = key;
      }
      if (f.how == "cwd" && g->cwd == -1) g->cwd = counter++;
      auto owner = std::find_if(g->g.Owners.begin(), g->g.Owners.end(), [&](const Owner& o) { return o.Pane == m.Pane; });
      if (owner != g->g.Owners.end()) {
        if (f.how == "cwd") owner->How = "cwd";
      } else {
        g->g.Owners.push_back({m.Name, m.Pane, f.how});
      }
    }
  }
  // Checkouts a member stands in come first, then those found below a folder, then machines. If
  // one member finds a, b and c below its folder (first 0, 1, 2) and the next stands in c (cwd 3),
  // the ranks are c (0,3), a (1,0), b (1,1), so c leads.
  auto rank = [](const groupAt* g) { return std::pair{g->cwd >= 0 ? 0 : g->remote ? 2 : 1, g->cwd >= 0 ? g->cwd : g->first}; };
  std::stable_sort(order.begin(), order.end(), [&](groupAt* a, groupAt* b) { return rank(a) < rank(b); });
  if (order.size() > kMaxGroups) {
    for (std::size_t i = kMaxGroups; i < order.size(); ++i)
      out.Skipped.push_back({order[i]->g.Project, order[i]->g.Pane, "too-many-checkouts"});
    order.resize(kMaxGroups);
  }

  // One deadline for the upstream lookups and the reads together, so the two waits do not add up
  // to 8 s.
  auto until = Clock::now() + kBoardsWait;
  std::vector<groupAt*> toRead = order;
  upstreams(ctx, groups, toRead, until);
  std::vector<std::shared_ptr<Signal>> waits;
  for (groupAt* g : toRead)
    if (g->g.State == "ok") {
      // All reads are started before the first wait, so they overlap. A group that already has
      // good runs is not waited for, even if it is being refreshed.
      auto [sig, good] = startGroup(g->ov());
      if (sig && !good) waits.push_back(std::move(sig));
    }
  // The first wait that fails ends the waiting, as the others share its deadline and ctx. Groups
  // without runs by then are filled in as "loading", "limited" or "error".
  for (const auto& sig : waits)
    if (!sig->wait(ctx, until)) break;
  {
    std::lock_guard lock(mu_);
    for (groupAt* g : toRead)
      if (g->g.State == "ok") fillGroup(*g);
  }
  for (groupAt* g : order) {
    out.Groups.push_back(g->g);
    for (groupAt* u : g->ups) out.Groups.push_back(u->g);
  }
  out.PolledAt = rfc3339(clock->now());
  return out;
}

}  // namespace kelm::actions
