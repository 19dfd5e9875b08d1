/*
 * Finds the GitHub repository behind a folder or a written name, and runs git and gh to do so.
 * Locate and At both end in a Where whose State tells how far they got; gho takes such a value and
 * holds one of four slots while gh runs. One mutex guards the caches, the slot count and the task
 * count, and it is not held while git or gh runs. Background tasks keep a pointer to the client,
 * so its destructor stops them and waits.
 */
#include "kelm/actions/actions.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "kelm/base/format.hpp"
#include "kelm/base/subprocess.hpp"

namespace kelm::actions {

namespace {

constexpr auto kGhLookupLife = std::chrono::seconds(300);
constexpr auto kAuthLife = std::chrono::seconds(60);
constexpr int kGhSlots = 4;

bool isFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

int preference(const std::string& name) {
  if (name == "origin") return 0;
  if (name == "upstream") return 1;
  if (name == "github") return 2;
  return 3;
}

}  // namespace

// The flag changes under the lock so that a waiter cannot test it, miss the change and then sleep
// through the notification.
void Signal::fire() {
  {
    std::lock_guard lock(mu_);
    fired_ = true;
  }
  cv_.notify_all();
}

bool Signal::fired() {
  std::lock_guard lock(mu_);
  return fired_;
}

bool Signal::wait(const mux::Ctx& ctx, std::optional<std::chrono::steady_clock::time_point> until) {
  std::unique_lock lock(mu_);
  auto end = ctx.deadline();
  // The earlier of the two limits wins; with neither, only firing or the context's stop ends the
  // wait. The result is the flag itself, so a signal that fired before the call gives true at
  // once.
  if (until && (!end || *until < *end)) end = until;
  auto done = [&] { return fired_; };
  if (end) return cv_.wait_until(lock, ctx.stop(), *end, done);
  return cv_.wait(lock, ctx.stop(), done);
}

std::string repoKey(const Repo& r) { return r.Host == kGitHubHost ? r.Slug() : r.Host + "/" + r.Slug(); }

Actions::Actions() = default;

Actions::~Actions() {
  // The stop request has to come first: the threads are detached and use this object, and a task
  // waiting on its token would otherwise keep the wait below from ending.
  stop_.request_stop();
  std::unique_lock lock(mu_);
  tasksDone_.wait(lock, [&] { return tasks_ == 0; });
}

void Actions::task(std::function<void(std::stop_token)> f) {
  // Counted before the thread starts, under the lock the caller holds, so nobody waiting for 0 can
  // overlook a task that has not run yet.
  ++tasks_;
  std::thread([this, f = std::move(f), stop = stop_.get_token()] {
    f(stop);
    std::lock_guard lock(mu_);
    --tasks_;
    // Under the lock: the client may go as soon as the count is 0.
    tasksDone_.notify_all();
  }).detach();
}

void Actions::settle() {
  std::unique_lock lock(mu_);
  tasksDone_.wait(lock, [&] { return tasks_ == 0; });
}

actions::Runner& Actions::runner() {
  if (Runner) return *Runner;
  std::lock_guard lock(mu_);
  if (!defaultRunner_) defaultRunner_ = std::make_shared<ExecRunner>();
  return *defaultRunner_;
}

std::string Actions::gh() {
  if (!Gh.empty()) return Gh;
  std::lock_guard lock(mu_);
  auto now = clock->steady();
  // A failed lookup is kept as well, so a gh installed just after one can stay unseen for up to
  // 300 s.
  if (ghLooked_ && now - ghAt_ < kGhLookupLife) return ghBin_;
  std::string found;
  if (auto p = look_path("gh")) {
    found = *p;
  } else {
    const char* home = std::getenv("HOME");
    for (std::string place : GhFolders) {
      if (place.starts_with("<home>")) {
        if (!home || !*home) continue;
        // "<home>" is six characters long: with HOME=/home/me, "<home>/bin/gh" becomes
        // "/home/me/bin/gh".
        place = home + place.substr(6);
      }
      if (isFile(place)) {
        found = place;
        break;
      }
    }
  }
  ghLooked_ = true;
  ghAt_ = now;
  ghBin_ = found;
  return found;
}

Actions::Slot::~Slot() {
  // A slot that was moved from holds null and gives nothing back, so each place is returned once.
  if (!a_) return;
  {
    std::lock_guard lock(a_->mu_);
    --a_->slotsUsed_;
  }
  a_->slotFreed_.notify_one();
}

CiResult<Actions::Slot> Actions::limit(const mux::Ctx& ctx) {
  std::unique_lock lock(mu_);
  auto free = [&] { return slotsUsed_ < kGhSlots; };
  bool got;
  if (ctx.deadline()) got = slotFreed_.wait_until(lock, ctx.stop(), *ctx.deadline(), free);
  else got = slotFreed_.wait(lock, ctx.stop(), free);
  // The wait also succeeds when a slot is free although the context has already ended, hence the
  // second test.
  if (!got || ctx.done()) return std::unexpected(Failure(TimedOut()));
  ++slotsUsed_;
  return Slot(this);
}

Output Actions::gho(const mux::Ctx& ctx, std::size_t max, const std::vector<std::string>& args, const Where& where) {
  // The slot lives until this function returns, and so covers the whole run of gh.
  auto slot = limit(ctx);
  if (!slot) return {{}, slot.error()};
  return runner().Run(ctx, where.Root, where.gh, max, args);
}

std::pair<bool, std::string> Actions::authed(const mux::Ctx& ctx, const std::string& gh, const std::string& host) {
  {
    std::lock_guard lock(mu_);
    auto it = auth_.find(host);
    if (it != auth_.end() && clock->steady() - it->second.at < kAuthLife) return {it->second.yes, ""};
  }
  Output o = runner().Run(ctx, "", gh, 65536, {"auth", "status", "--hostname", host});
  if (o.ok()) {
    std::lock_guard lock(mu_);
    auth_[host] = {true, clock->steady()};
    return {true, ""};
  }
  // An exit status is gh's own answer and is kept for 60 s; a run that failed otherwise, such as
  // by a timeout, says nothing about the sign-in and is asked again next time. Only the fresh "no"
  // carries gh's words, a cached one has an empty detail.
  if (const ExitError* x = o.err->exit()) {
    std::lock_guard lock(mu_);
    auth_[host] = {false, clock->steady()};
    return {false, firstLine(x->Stderr)};
  }
  return {false, o.err->message()};
}

Output Actions::git(const mux::Ctx& ctx, const std::string& folder, std::size_t max, std::vector<std::string> args) {
  // These are options of git itself and must stand before the subcommand. Turning fsmonitor off
  // keeps a repository's configuration from starting a monitor program.
  args.insert(args.begin(), {"-c", "core.fsmonitor=false", "--no-pager"});
  Output o = runner().Run(ctx, folder, Git.empty() ? "git" : Git, max, args);
  o.out = std::string(trim(o.out));
  return o;
}

Where Actions::Locate(const mux::Ctx& ctx, const std::string& folder) {
  Where w;
  Output top = git(ctx, folder, 8192, {"rev-parse", "--show-toplevel"});
  if (!top.ok() || top.out.empty()) {
    w.State = "not-git";
    return w;
  }
  w.Root = top.out;
  // This fails on a detached HEAD, which leaves Branch empty and the search goes on without a
  // branch remote.
  if (Output b = git(ctx, folder, 1024, {"symbolic-ref", "--quiet", "--short", "HEAD"}); b.ok()) w.Branch = b.out;

  std::vector<std::string> candidates;
  if (!w.Branch.empty()) {
    Output r = git(ctx, folder, 1024, {"config", "--get", "branch." + w.Branch + ".remote"});
    // A remote of "." means that the branch tracks another local branch, so there is no remote to
    // look at.
    if (r.ok() && !r.out.empty() && r.out != ".") candidates.push_back(r.out);
  }
  if (Output names = git(ctx, folder, 16384, {"remote"}); names.ok()) {
    std::vector<std::string> listed;
    std::string_view rest = names.out;
    while (!rest.empty()) {
      auto b = rest.find_first_not_of(" \t\r\n");
      if (b == std::string_view::npos) break;
      rest.remove_prefix(b);
      auto e = rest.find_first_of(" \t\r\n");
      listed.emplace_back(rest.substr(0, e));
      rest.remove_prefix(e == std::string_view::npos ? rest.size() : e);
    }
    std::stable_sort(listed.begin(), listed.end(),
                     [](const std::string& a, const std::string& b) { return preference(a) < preference(b); });
    candidates.insert(candidates.end(), listed.begin(), listed.end());
  }

  std::vector<Remote> remotes;
  std::vector<std::string> seen;
  for (const auto& name : candidates) {
    // The branch's own remote is listed twice. With a branch on "fork" and remotes fork, origin
    // and upstream, the candidates are fork, origin, upstream, fork, and the last is skipped here.
    if (name.starts_with("-") || std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
    seen.push_back(name);
    Output url = git(ctx, folder, 4096, {"remote", "get-url", "--", name});
    if (!url.ok()) continue;
    if (auto p = ParseRemote(url.out)) remotes.push_back({name, Repo{p->host, p->owner, p->name}});
  }
  if (remotes.empty()) {
    w.State = "not-github";
    return w;
  }

  std::string bin = gh();
  if (bin.empty()) {
    // Without gh no other host can be tested for being a GitHub server, so only a remote on
    // GitHub's own host is reported as lacking gh.
    for (const auto& r : remotes)
      if (r.repo.Host == kGitHubHost) {
        w.State = "no-gh";
        w.repo = r.repo;
        return w;
      }
    w.State = "not-github";
    return w;
  }
  w.gh = bin;
  std::optional<std::pair<Repo, std::string>> refused;
  for (const auto& r : remotes) {
    auto [yes, detail] = authed(ctx, bin, r.repo.Host);
    if (yes) {
      w.State = "ok";
      w.repo = r.repo;
      w.others = others(remotes, r.repo);
      return w;
    }
    // Only the first refusal on GitHub's own host is remembered, and it counts only if no later
    // remote is signed in. A refusal by another host ends as "not-github".
    if (!refused && r.repo.Host == kGitHubHost) refused = {r.repo, detail};
  }
  if (refused) {
    w.State = "no-auth";
    w.repo = refused->first;
    w.Detail = refused->second;
    return w;
  }
  w.State = "not-github";
  return w;
}

Where Actions::At(const mux::Ctx& ctx, std::string_view spec, const std::string& root) {
  Where w;
  w.Root = root;
  std::vector<std::string_view> parts;
  std::string_view s = spec;
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  for (std::string_view rest = s;;) {
    auto slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // Outer slashes are gone by now, so "/owner/name/" has two parts, while "owner//name" keeps an
  // empty middle one and is turned down.
  bool empty = std::any_of(parts.begin(), parts.end(), [](std::string_view p) { return p.empty(); });
  Repo repo;
  if (!empty && parts.size() == 2) repo = {std::string(kGitHubHost), std::string(parts[0]), std::string(parts[1])};
  else if (!empty && parts.size() == 3) repo = {to_lower(parts[0]), std::string(parts[1]), std::string(parts[2])};
  // Owner and name become parts of API paths: only plain names may.
  if (repo.Host.empty() || !PlainName(repo.Owner) || !PlainName(repo.Name)) {
    w.State = "not-github";
    return w;
  }
  w.repo = repo;
  std::string bin = gh();
  if (bin.empty()) {
    w.State = "no-gh";
    return w;
  }
  w.gh = bin;
  auto [yes, detail] = authed(ctx, bin, repo.Host);
  w.State = yes ? "ok" : "no-auth";
  if (!yes) w.Detail = detail;
  return w;
}

Head Actions::head(const mux::Ctx& ctx, const std::string& folder) {
  Output sha = git(ctx, folder, 4096, {"rev-parse", "HEAD"});
  if (!sha.ok()) return {};
  // Prints the newest commit of HEAD that no remote-tracking branch contains. No output means
  // everything is pushed; a failed command counts as not pushed.
  Output missing = git(ctx, folder, 4096, {"rev-list", "-1", "HEAD", "--not", "--remotes"});
  return {sha.out, missing.ok() && missing.out.empty()};
}

}  // namespace kelm::actions
