// Reading a project file: opening and checking it, its entries on demand,
// and planning an open: the folder each agent works in here and the folders
// that are missing.

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "kelm/base/format.hpp"
#include "kelm/base/printable.hpp"
#include "kelm/project/internal.hpp"
#include "kelm/project/project.hpp"
#include "kelm/project/zip.hpp"
#include "kelm/restore/resume.hpp"

namespace kelm::project {

namespace fs = std::filesystem;

namespace {

using internal::home;
using internal::isDir;

// What a JSON entry may hold: far more than any run, far less than memory.
constexpr int64_t kJSONLimit = 16 << 20;


}  // namespace

// Works on the text alone: no disk access, and symbolic links are not followed. For example
// "/work/./a/../b/" becomes "/work/b".
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  // lexically_normal keeps a trailing slash, which the loop then strips so that equal folders
  // compare equal as text. It stops at one character, so "/" stays "/".
  std::string s = fs::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

std::string MissingError::Error() const {
  // Its lines are printed: the file's folders and names lose their controls.
  std::string s = "folders the agents worked in are not on this machine:";
  for (const auto& d : Dirs) {
    s += "\n  " + printable(d.dir) + " (";
    for (std::size_t i = 0; i < d.members.size(); ++i) s += (i ? ", " : "") + printable(d.members[i]);
    s += ")";
  }
  return s + "\n  say where each is now: --map <folder>=<folder here>";
}

Project::~Project() { Close(); }

// May run twice on one project, as when Read refuses a file and the destructor follows. zip_ stays
// set afterwards, so the null checks in the other methods do not detect a closed project.
void Project::Close() {
  if (zip_) zip_->close();
}

bool Project::has(const std::string& name) const { return zip_ && zip_->find(name); }

// -1 means there is no such entry, which keeps it apart from an empty entry of size 0.
int64_t Project::size(const std::string& name) const {
  const auto* e = zip_ ? zip_->find(name) : nullptr;
  return e ? e->size : -1;
}

int Project::ordinal(const std::string& name) const {
  const auto* e = zip_ ? zip_->find(name) : nullptr;
  return e ? e->ordinal : -1;
}

Result<std::string> Project::bytes(const std::string& name, int64_t limit) const {
  if (!zip_) return fail("no " + name + " in it");
  return zip_->bytes(name, limit);
}

// The entry is streamed to fd in pieces, so a failure midway can leave part of it written. fd
// stays open; closing it is up to the caller.
Result<> Project::copyTo(const std::string& name, int fd, int64_t limit) const {
  if (!zip_) return fail("no " + name + " in it");
  return zip_->read(name, limit, [&](const char* p, std::size_t n) -> Result<> {
    while (n > 0) {
      ssize_t k = ::write(fd, p, n);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) return fail(Error::sys(errno, "write"));
      // write may take less than it was given: with n at 10 and k at 4, the loop goes round again
      // for the last 6.
      p += k;
      n -= std::size_t(k);
    }
    return {};
  });
}

// Gives the names directly inside the folder, without the prefix: for "a", the entry "a/x" gives
// "x", while "a/x/y" is skipped.
std::vector<std::string> Project::under(const std::string& prefix) const {
  std::vector<std::string> out;
  if (!zip_) return out;
  // The slash keeps a sibling such as "ab/x" from matching the prefix "a".
  std::string start = prefix + "/";
  // Entries are sorted by name, so those sharing the prefix stand together and the first that
  // lacks it ends the search.
  for (auto it = zip_->entries().lower_bound(start); it != zip_->entries().end(); ++it) {
    if (!it->first.starts_with(start)) break;
    std::string rest = it->first.substr(start.size());
    if (rest.empty() || rest == "." || rest == ".." || rest.find('/') != std::string::npos) continue;
    out.push_back(rest);
  }
  return out;
}

Result<std::unique_ptr<Project>> Read(const std::string& path) { return Read(path, internal::kUnpackCeiling); }

Result<std::unique_ptr<Project>> Read(const std::string& path, int64_t ceiling) {
  auto zip = internal::ZipReader::Open(path, ceiling);
  if (!zip) return fail(path + " is not a project file: " + zip.error().message());
  // Refused before any entry is unpacked, so nothing of it is ever written.
  if (auto r = (*zip)->bounded(); !r) return fail(r.error());
  std::unique_ptr<Project> p(new Project());
  p->zip_ = std::move(*zip);
  p->path_ = path;
  auto refuse = [&](const std::string& reason) {
    p->Close();
    return fail(path + " is not a project file: " + reason);
  };
  // Fetches and parses one entry, within kJSONLimit (16 << 20, or 16777216 bytes). A parse error
  // is prefixed with the entry's name.
  auto entry = [&](const std::string& name) -> Result<Json> {
    auto text = p->bytes(name, kJSONLimit);
    if (!text) return fail(text.error());
    auto j = parse_json(*text);
    if (!j) return fail(name + ": " + j.error().message());
    return j;
  };

  auto mj = entry("manifest.json");
  if (!mj) return refuse(mj.error().message());
  auto man = ManifestFromJSON(*mj);
  if (!man) return refuse("manifest.json: " + man.error().message());
  p->manifest = std::move(*man);
  // Format and version are settled before run.json and tree.json are read, so a newer file is
  // refused for its version and not for a record this code cannot decode.
  if (p->manifest.format != kFormat) return refuse("it says it is " + quote(p->manifest.format));
  if (p->manifest.version > kVersion)
    return refuse("it is version " + std::to_string(p->manifest.version) + ", and this kelm reads " +
                  std::to_string(kVersion) + " (kelm upgrade)");

  auto rj = entry("run.json");
  if (!rj) return refuse(rj.error().message());
  auto run = orch::RunFromJSON(*rj);
  if (!run) return refuse("run.json: " + run.error().message());
  p->run = std::move(*run);
  // The run id becomes the name of the run's folder here.
  if (p->run.id != p->manifest.run || !orch::ValidRunID(p->run.id))
    return refuse("its record is of run " + quote(p->run.id));

  auto tj = entry("tree.json");
  if (!tj) return refuse(tj.error().message());
  auto tree = TreeFromJSON(*tj);
  if (!tree) return refuse("tree.json: " + tree.error().message());
  p->tree = std::move(*tree);

  // Unlike the three entries above, refs.json is optional: if it is missing, unparsable or not a
  // list, refs stays empty and the open goes on.
  if (auto fj = entry("refs.json"); fj && fj->is_array())
    for (const auto& e : *fj) {
      auto r = RefFromJSON(e);
      // The first ref that does not decode ends the list, and those before it are kept.
      if (!r) break;
      p->refs.push_back(std::move(*r));
    }
  return p;
}

namespace internal {

// The longest matching key wins: with "/w" and "/w/a" both mapped, "/w/a/x" follows "/w/a". A path
// under no key comes back unchanged.
std::string mapDir(const FolderMap& map, const std::string& path) {
  const std::pair<const std::string, std::string>* best = nullptr;
  for (const auto& kv : map) {
    std::string saved = kv.first;
    while (!saved.empty() && saved.back() == '/') saved.pop_back();
    // Comparing with the slash added keeps "/work" from claiming "/workshop". A key of "/" is
    // trimmed to nothing and so matches any absolute path.
    bool inside = path == kv.first || path == saved || path.starts_with(saved + "/");
    if (inside && (!best || kv.first.size() > best->first.size())) best = &kv;
  }
  if (!best) return path;
  std::string saved = best->first;
  while (!saved.empty() && saved.back() == '/') saved.pop_back();
  // rest keeps its leading slash: "/w/a/x" under "/w" gives "/a/x", and mapping to "/srv" makes
  // "/srv/a/x". CleanPath folds a doubled slash if the target ends in one.
  std::string rest = path.size() > saved.size() ? path.substr(saved.size()) : "";
  return CleanPath(best->second + rest);
}

}  // namespace internal

Planned Project::Plan(const FolderMap& map) const {
  Planned out;
  // Keyed by the folder as saved, not as mapped, and grouped so that agents sharing a folder are
  // reported together.
  std::map<std::string, std::vector<std::string>> missing;
  for (const auto& m : tree.members) {
    // Members with a machine set, or not live, get no folder here and are never reported missing.
    if (!m.machine.empty() || !m.live) continue;
    std::string folder = internal::mapDir(map, CleanPath(m.dir.empty() ? home() : m.dir));
    if (isDir(folder)) out.dirs[m.name] = folder;
    else missing[m.dir].push_back(m.name);
  }
  for (auto& [dir, names] : missing) out.missing.push_back({dir, std::move(names)});
  return out;
}

// Checks the id before looking anything up with it, then accepts a record path found here, and
// falls back on the project's refs.
bool Project::HasConversation(const Member& m) const {
  if (m.conv.empty() || !restore::validConversationID(m.conv)) return false;
  if (!restore::RecordPath({m.agent, m.conv}).empty()) return true;
  // A ref marked included is not enough by itself: its entry must also be present in the zip.
  for (const auto& r : refs)
    if (r.name == m.name && r.conv == m.conv && r.included && has(r.path)) return true;
  return false;
}

}  // namespace kelm::project
