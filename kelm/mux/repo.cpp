/*
 * Finds the hosted repository a folder belongs to by reading git's own files. A lookup climbs from
 * the folder to the nearest .git, follows that to a config file, takes the url of origin and
 * parses it twice, as a GitHub owner/name and as a Forge. The result is kept per folder, and
 * ForgeOf also notes the owner in a second map that ForgeSeen asks. Each map has its own mutex,
 * and the two are not held together.
 */
#include "kelm/mux/repo.hpp"

#include <re2/re2.h>
#include <sys/stat.h>

#include <map>
#include <mutex>

#include "kelm/base/files.hpp"
#include "kelm/base/format.hpp"

namespace kelm::mux {

using SysClock = std::chrono::system_clock;

namespace {

constexpr auto kRepoFresh = std::chrono::seconds(30);
// Compared with > before a store, so the map may hold 513 folders; the next store then empties it
// and starts over.
constexpr std::size_t kRepoCap = 512;
constexpr auto kSeenFor = std::chrono::hours(24);
constexpr std::size_t kSeenCap = 1024;

// The port is captured with the host; a user part before the @ is dropped.
const RE2& httpsRemote() {
  static const RE2 re(R"(^https?://(?:[^@/]+@)?([A-Za-z0-9.-]+(?::\d{1,5})?)/(.+)$)");
  return re;
}
// Here the port falls outside the captured host, so ParseForge does not see it.
const RE2& sshRemote() {
  static const RE2 re(R"(^ssh://(?:[^@/]+@)?([A-Za-z0-9.-]+)(?::\d{1,5})?/(.+)$)");
  return re;
}
const RE2& scpRemote() {
  static const RE2 re(R"(^(?:[^@/:]+@)?([A-Za-z0-9.-]+):([^/].*)$)");
  return re;
}
const RE2& pathPart() {
  static const RE2 re(R"(^[A-Za-z0-9_][A-Za-z0-9._-]*$)");
  return re;
}
const RE2& githubOwner() {
  static const RE2 re(R"(^[A-Za-z0-9][A-Za-z0-9-]*$)");
  return re;
}
// The name is matched lazily so that a final .git goes to the optional suffix; a greedy match
// would keep it in the name.
const RE2& githubRepoPattern() {
  static const RE2 re(
      R"(^(?:https?://(?:[^@/]+@)?github\.com/|ssh://(?:[^@/]+@)?github\.com(?::\d+)?/|(?:[^@/]+@)?github\.com:))"
      R"(([A-Za-z0-9-]+)/([A-Za-z0-9._-]+?)(?:\.git)?/?$)");
  return re;
}

// Empty pieces are kept: "a//b" gives three, and ParseForge then refuses the empty one. The views
// point into s, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    auto p = s.find(sep);
    out.push_back(s.substr(0, p));
    if (p == std::string_view::npos) break;
    s.remove_prefix(p + 1);
  }
  return out;
}

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (name.empty()) return out;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// "/a/b/" gives "/a" and "/a" gives "/"; "/" and "." give themselves, which is what ends the climb
// in gitConfig.
std::string parent(std::string_view dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  auto p = dir.rfind('/');
  if (p == std::string_view::npos) return ".";
  if (p == 0) return "/";
  return std::string(dir.substr(0, p));
}

struct RepoCache {
  std::mutex mu;
  std::map<std::string, repoEntry> entries;
};
RepoCache& repoCache() {
  static RepoCache c;
  return c;
}

struct SeenOwners {
  std::mutex mu;
  std::map<std::string, SysClock::time_point> at;
};
SeenOwners& seenOwners() {
  static SeenOwners s;
  return s;
}

}  // namespace

// Cuts at the last slash, so subgroups stay in the owner: group/sub/repo gives group/sub.
std::string Forge::Key() const {
  auto slash = Path.rfind('/');
  std::string owner = slash == std::string::npos ? "" : Path.substr(0, slash);
  return to_lower(Kind + ":" + Host + "/" + owner);
}

std::optional<Forge> ParseForge(std::string_view url) {
  std::string host, path;
  if (!RE2::FullMatch(url, httpsRemote(), &host, &path) && !RE2::FullMatch(url, sshRemote(), &host, &path) &&
      !RE2::FullMatch(url, scpRemote(), &host, &path))
    return std::nullopt;
  host = to_lower(host);
  if (host.empty()) return std::nullopt;
  if (!path.empty() && path.back() == '/') path.pop_back();
  if (path.size() >= 4 && path.ends_with(".git")) path.resize(path.size() - 4);
  auto parts = split(path, '/');
  for (auto p : parts)
    if (!RE2::FullMatch(p, pathPart()) || p.find("..") != std::string_view::npos) return std::nullopt;
  std::string name = host.substr(0, host.find(':'));
  if (name.starts_with('.') || name.ends_with('.') || name.find("..") != std::string::npos) return std::nullopt;
  // GitHub is matched and stored without a port, while a gitlab host below keeps its own, as in
  // gitlab.example.com:8443.
  if (name == kGitHubHost) {
    if (parts.size() != 2 || parts[0].size() > 39 || !RE2::FullMatch(parts[0], githubOwner())) return std::nullopt;
    return Forge{"github", name, path};
  }
  if (name.find("gitlab") != std::string::npos) {
    if (parts.size() < 2 || parts.size() > 20) return std::nullopt;
    return Forge{"gitlab", host, path};
  }
  return std::nullopt;
}

std::string linkedConfig(const std::string& folder, const std::string& gitFile) {
  auto text = read_file(gitFile);
  if (!text) return "";
  std::string_view t = trim(*text);
  if (!t.starts_with("gitdir:")) return "";
  std::string gitdir(trim(t.substr(7)));
  if (!gitdir.starts_with('/')) gitdir = join(folder, gitdir);
  // A worktree's git folder has no config of its own to use; its commondir names the shared one,
  // relative to that folder. Without a commondir file the folder's own config is taken. The path
  // is not normalised and may hold "..".
  if (auto common = read_file(join(gitdir, "commondir"))) {
    std::string c(trim(*common));
    gitdir = c.starts_with('/') ? c : join(gitdir, c);
  }
  return join(gitdir, "config");
}

std::string gitConfig(const std::string& folder) {
  std::string dir = folder;
  while (true) {
    std::string dotgit = join(dir, ".git");
    struct stat st {};
    if (::stat(dotgit.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return join(dotgit, "config");
      // The nearest .git decides: when its file cannot be followed the answer is "", and the
      // folders above are not tried.
      return linkedConfig(dir, dotgit);
    }
    std::string up = parent(dir);
    if (up == dir) return "";
    dir = std::move(up);
  }
}

std::string originURL(const std::string& configFile) {
  auto text = read_file(configFile);
  if (!text) return "";
  bool inOrigin = false;
  for (auto raw : split(*text, '\n')) {
    std::string_view line = trim(raw);
    if (line.starts_with('[')) {
      // Blanks are dropped before comparing, so [remote  "origin" ] counts as the same section.
      std::string squeezed;
      for (char c : line)
        if (c != ' ' && c != '\t') squeezed += c;
      inOrigin = squeezed == R"([remote"origin"])";
      continue;
    }
    if (!inOrigin) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos || trim(line.substr(0, eq)) != "url") continue;
    return std::string(trim(line.substr(eq + 1)));
  }
  return "";
}

namespace internal {

std::string githubRepo(std::string_view url) {
  std::string owner, name;
  if (!RE2::FullMatch(url, githubRepoPattern(), &owner, &name)) return "";
  return owner + "/" + name;
}

// The lock is let go while the files are read, so a slow disk does not hold up other folders. Two
// callers may then read the same folder, and the later store wins. A folder without a repository
// is cached too.
repoEntry originOfAt(const std::string& folder, SysClock::time_point now) {
  if (folder.empty() || folder[0] != '/') return {};
  auto& cache = repoCache();
  {
    std::lock_guard lock(cache.mu);
    auto it = cache.entries.find(folder);
    if (it != cache.entries.end() && now - it->second.at < kRepoFresh) return it->second;
  }
  repoEntry e;
  e.at = now;
  std::string config = gitConfig(folder);
  if (!config.empty()) {
    std::string url = originURL(config);
    e.repo = githubRepo(url);
    e.forge = ParseForge(url);
  }
  std::lock_guard lock(cache.mu);
  if (cache.entries.size() > kRepoCap) cache.entries.clear();
  cache.entries[folder] = e;
  return e;
}

void noteForgeAt(const Forge& forge, SysClock::time_point now) {
  auto& seen = seenOwners();
  std::lock_guard lock(seen.mu);
  if (seen.at.size() > kSeenCap) {
    // Owners past their day go first; the map is emptied only when that leaves it over the cap.
    std::erase_if(seen.at, [&](const auto& kv) { return now - kv.second >= kSeenFor; });
    if (seen.at.size() > kSeenCap) seen.at.clear();
  }
  seen.at[forge.Key()] = now;
}

bool forgeSeenAt(std::string_view key, SysClock::time_point now) {
  auto& seen = seenOwners();
  std::lock_guard lock(seen.mu);
  // Keys are stored in lower case by Forge::Key, so the question is lowered to match.
  auto it = seen.at.find(to_lower(key));
  return it != seen.at.end() && now - it->second < kSeenFor;
}

void resetRepoCaches() {
  {
    std::lock_guard lock(repoCache().mu);
    repoCache().entries.clear();
  }
  std::lock_guard lock(seenOwners().mu);
  seenOwners().at.clear();
}

}  // namespace internal

repoEntry originOf(const std::string& folder) { return internal::originOfAt(folder, SysClock::now()); }

void noteForge(const Forge& forge) { internal::noteForgeAt(forge, SysClock::now()); }

bool ForgeSeen(std::string_view key) { return internal::forgeSeenAt(key, SysClock::now()); }

std::optional<Forge> ForgeOf(const std::string& folder) {
  auto e = originOf(folder);
  if (!e.forge) return std::nullopt;
  // Noted on a cache hit as well, so an owner that is still asked about does not expire.
  noteForge(*e.forge);
  return e.forge;
}

}  // namespace kelm::mux
