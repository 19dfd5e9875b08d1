/*
 * Turns the paths a request names into places in the vault, and lists what lies there. scopeOf
 * picks the folder a request works in, and resolve maps a path inside that scope to a full path
 * and a vault path, first by testing its text and then by asking the system where it really leads.
 * walkScope and scanVault share walkTree, which skips links. A scope below the root sees the
 * vault's own .obsidian in place of its own, and resolve and walkScope must agree on that.
 */
#include "kelm/docs/vaultpath.hpp"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "kelm/base/format.hpp"
#include "kelm/docs/vaultfolder.hpp"

namespace kelm::docs {

namespace {

// Entries directly below the top have depth 0. A folder at depth 64 is still listed, but what it
// holds is not, and no error tells of it.
constexpr int kVaultpathMaxDepth = 64;

// Parts of a millisecond are cut off: 5 s and 1999999 ns give 5001.
int64_t vaultpathMtimeMs(const struct stat& st) { return int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000; }

std::string_view vaultpathTrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Keeps empty parts, so "a//b" gives "a", "" and "b" and callers can refuse it. Even "" gives one
// part, so front() on the result is valid. The parts are views into s, which must outlive them.
std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (true) {
    std::size_t slash = s.find('/', at);
    out.push_back(s.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
    if (slash == std::string_view::npos) return out;
    at = slash + 1;
  }
}

std::string vaultpathJoinRel(const std::string& a, std::string_view b) {
  return a.empty() ? std::string(b) : a + "/" + std::string(b);
}

// realpath follows every link and fails when any part is missing, so resolve first looks for a
// part that exists.
std::optional<std::string> real(const std::string& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

// Calls each on every file and folder below top (links left out, in name
// order per folder), with its path relative to top after prefix; a folder is
// entered only when enter(its name, its depth) allows.
void walkTree(const std::string& top, const std::string& rel, const std::string& prefix, int depth,
              const std::function<bool(const std::string& name, int depth)>& enter,
              const std::function<void(Entry)>& each) {
  if (depth > kVaultpathMaxDepth) return;
  auto names = namesIn(rel.empty() ? top : top + "/" + rel);
  if (!names) return;
  for (const auto& name : *names) {
    std::string r = vaultpathJoinRel(rel, name);
    struct stat st {};
    // A name can vanish between the listing and this lstat; it is then skipped and the walk goes
    // on.
    if (::lstat((top + "/" + r).c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    bool dir = S_ISDIR(st.st_mode);
    // A folder that enter refuses is left out of the result as well, not just its contents. Files
    // are never put to enter.
    if (dir && !enter(name, depth)) continue;
    each(entryOf(vaultpathJoinRel(prefix, r), st));
    if (dir) walkTree(top, r, prefix, depth + 1, enter, each);
  }
}

// lstat does not follow a link in the last component, so a link to a folder gives false.
bool realFolder(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<std::vector<std::string>> namesIn(const std::string& dir) {
  auto d = VaultFolder::open(dir);
  return d ? d->names() : std::nullopt;
}

Json ToJSON(const Entry& e) {
  Json j = Json::object();
  j["path"] = e.path;
  j["folder"] = e.folder;
  // Both times carry the modification time, the only one that entryOf takes from the stat.
  j["ctime"] = e.mtime;
  j["mtime"] = e.mtime;
  j["size"] = e.size;
  if (!e.sha256.empty()) j["sha256"] = e.sha256;
  // Tests whether a text is there, not whether it is empty: an empty file's text still goes out as
  // "".
  if (e.text) j["text"] = *e.text;
  return j;
}

std::optional<Entry> entryAt(const std::string& full, std::string path) {
  struct stat st {};
  if (::lstat(full.c_str(), &st) != 0) return std::nullopt;
  return entryOf(std::move(path), st);
}

Entry entryOf(std::string path, const struct stat& st) {
  return Entry{std::move(path), S_ISDIR(st.st_mode), vaultpathMtimeMs(st), int64_t(st.st_size), "", std::nullopt};
}

std::optional<Scope> scopeOf(const std::string& vault, std::string_view query) {
  std::string_view s = vaultpathTrimSlashes(query);
  if (s.empty()) return Scope{vault, ""};
  auto parts = split(s);
  // A scope is at most two folders deep: "/a/b/" becomes "a/b" and passes, "a/b/c" does not.
  if (parts.size() > 2) return std::nullopt;
  for (auto p : parts)
    if (p.empty() || p.front() == '.' || p == "critic" || p.find('\\') != std::string_view::npos ||
        p.find('\0') != std::string_view::npos)
      return std::nullopt;
  std::string folder = vault + "/" + std::string(s);
  if (!realFolder(folder)) return std::nullopt;
  return Scope{folder, std::string(s)};
}

const Error& ErrNotAVaultPath() {
  static const Error e = Error::sentinel(ErrorKind::BadInput, "not a path in the vault");
  return e;
}

Result<VaultPath> resolve(const std::string& vault, const Scope& scope, std::string_view pathIn) {
  // A NUL would end the path the system sees before the one tested here.
  if (pathIn.find('\0') != std::string_view::npos) return fail(ErrNotAVaultPath());
  std::string path(pathIn);
  // Must come before the split, so that "a\..\b" shows its ".." part to the test below.
  std::replace(path.begin(), path.end(), '\\', '/');
  std::string_view p = vaultpathTrimSlashes(path);
  if (p.empty()) return VaultPath{scope.root, scope.rel};
  auto parts = split(p);
  for (auto part : parts)
    if (part.empty() || part == "." || part == "..") return fail(ErrNotAVaultPath());
  if (parts.front() == ".kelm") return fail(ErrNotAVaultPath());
  VaultPath out{scope.root + "/" + std::string(p), vaultpathJoinRel(scope.rel, p)};
  std::string root = scope.root;
  if (parts.front() == ".obsidian") {
    // A path into .obsidian leaves the scope: with the scope "notes", ".obsidian/app.json" is the
    // vault's file and not one below notes. The root to be checked against changes with it.
    out = VaultPath{vault + "/" + std::string(p), std::string(p)};
    root = vault;
  }
  // The nearest part of the path that is there decides where it leads: a
  // file still to be made lies where its nearest folder lies.
  std::string at = out.file;
  // With only /v/a there, /v/a/b/c.md is cut to /v/a/b and then to /v/a. lstat also stops at a
  // link whose target is missing; realpath then fails and the path is refused, where stat would
  // have stepped past the link.
  while (at.size() > root.size()) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0) break;
    at = at.substr(0, at.rfind('/'));
  }
  auto realAt = real(at), realRoot = real(root);
  if (!realAt || !realRoot) return fail(ErrNotAVaultPath());
  // The added "/" keeps /v2 from passing as a path below /v. A link that leads elsewhere inside
  // the root passes here.
  if (*realAt != *realRoot && !realAt->starts_with(*realRoot + "/")) return fail(ErrNotAVaultPath());
  return out;
}

std::vector<Entry> walkScope(const std::string& vault, const Scope& scope) {
  std::vector<Entry> out;
  bool scoped = !scope.rel.empty();
  auto push = [&](Entry e) { out.push_back(std::move(e)); };
  walkTree(
      scope.root, "", "", 0,
      [&](const std::string& name, int depth) { return name != ".kelm" && !(scoped && depth == 0 && name == ".obsidian"); },
      push);
  // Without a scope the first walk has already met .obsidian, and adding it here would list it
  // twice.
  if (scoped && realFolder(vault + "/.obsidian")) {
    // walkTree reports only what lies below its top, so the folder itself is added by hand.
    if (auto e = entryAt(vault + "/.obsidian", ".obsidian")) out.push_back(std::move(*e));
    walkTree(vault + "/.obsidian", "", ".obsidian", 0, [](const std::string& name, int) { return name != ".kelm"; },
             push);
  }
  // The walk order is not path order: it gives "a", "a/b", "a.md", but "." sorts before "/", so by
  // path "a.md" comes before "a/b".
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
  return out;
}

std::map<std::string, Entry> scanVault(const std::string& vault) {
  std::map<std::string, Entry> out;
  walkTree(
      vault, "", "", 0, [](const std::string& name, int) { return name != ".kelm"; },
      [&](Entry e) {
        // The key is copied out first, because e is moved into the map in the same call. The end
        // is only a hint: an entry that belongs earlier still lands in its place.
        std::string key = e.path;
        out.emplace_hint(out.end(), std::move(key), std::move(e));
      });
  return out;
}

// .obsidian counts only as the first part, .trash at any depth: "a/.trash/b.md" gives true,
// "a/.obsidian/x" false.
bool underConfig(std::string_view p) {
  if (p == ".obsidian" || p.starts_with(".obsidian/")) return true;
  for (auto part : split(p))
    if (part == ".trash") return true;
  return false;
}

bool isNote(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::string last = to_lower(slash == std::string_view::npos ? path : path.substr(slash + 1));
  return last.ends_with(".md");
}

std::string mimeOf(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Looking only at the last component keeps a dot in a folder name out of it: "v1.2/README" has
  // no extension and gets the fallback type. Only the last dot counts, so "a.tar.gz" is looked up
  // as ".gz".
  std::size_t dot = last.rfind('.');
  std::string ext = dot == std::string_view::npos ? "" : to_lower(last.substr(dot));
  static const std::pair<const char*, const char*> table[] = {
      {".md", "text/plain; charset=utf-8"},  {".txt", "text/plain; charset=utf-8"},
      {".json", "text/plain; charset=utf-8"}, {".js", "text/plain; charset=utf-8"},
      {".css", "text/plain; charset=utf-8"}, {".canvas", "text/plain; charset=utf-8"},
      {".png", "image/png"},                 {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},               {".gif", "image/gif"},
      {".webp", "image/webp"},               {".svg", "image/svg+xml"},
      {".pdf", "application/pdf"},           {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},                 {".mp4", "video/mp4"},
      {".webm", "video/webm"},
  };
  for (const auto& [e, type] : table)
    if (ext == e) return type;
  return "application/octet-stream";
}

}  // namespace kelm::docs
