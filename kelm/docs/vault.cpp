/*
 * Keeps document texts as Markdown notes in a folder that people may edit, with an index from ids
 * to note paths. A write goes to the indexed note, or claims a folder and name and saves the index
 * before the note. When the index no longer fits the disk, a walk finds notes again by the kelm-id
 * in their frontmatter, and notes without one are matched by digest or adopted as new documents.
 * The layout's methods change idx_, walked_ and adopted_ without taking a lock, so the caller must
 * keep them from overlapping.
 */
#include "kelm/docs/vault.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "kelm/base/files.hpp"
#include "kelm/base/paths.hpp"
#include "kelm/docs/frontmatter.hpp"
#include "kelm/docs/rules.hpp"
#include "kelm/docs/text.hpp"
#include "kelm/docs/vaultfolder.hpp"
#include "kelm/docs/vaultpath.hpp"

namespace kelm::docs {

namespace {

constexpr std::size_t kMaxIndex = 67108864;
// The text limit below plus 4096 bytes, which leaves the largest text room for its frontmatter.
constexpr std::size_t kVaultMaxNote = 1052672;
constexpr std::size_t kVaultMaxText = 1048576;
// Only this much of a note is searched for its id; frontmatter that runs past it may go
// unrecognised.
constexpr std::size_t kVaultHead = 8192;
constexpr std::size_t kMaxName = 200;
// Milliseconds, as store_.now() counts them; the leftover age is one hour in the same unit.
constexpr int64_t kScanEvery = 2000;
constexpr int64_t kVaultLeftoverAge = 3600 * 1000;
// The vault itself is depth 0, and folders below depth 64 are passed over.
constexpr int kMaxWalkDepth = 64;
const std::string kVaultCritic = "critic";

std::string vaultJoinRel(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

// The folder part of a vault path; empty at the root.
std::string vaultParentOf(const std::string& rel) {
  std::size_t slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

std::string lastOf(const std::string& rel) {
  std::size_t slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

// One path component that stays where it is put: no step up, no separator, and no NUL, at which a
// system call would cut the name short.
bool plainName(std::string_view n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string_view::npos &&
         n.find('\0') == std::string_view::npos;
}

bool endsMd(const std::string& name) { return text::lower(name).ends_with(".md"); }

// Whole milliseconds, the rest dropped: 5 s and 1,999,999 ns give 5001.
int64_t vaultMtimeMs(const struct stat& st) { return int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000; }

// At most the first n bytes of a regular file, no link followed.
std::optional<std::string> readHead(const std::string& path, std::size_t n) {
  // O_NONBLOCK keeps the open from waiting on a pipe that has no writer. The type is then checked
  // on the open descriptor, so it is that of the very file read below.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, out.data() + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    // End of file or an error ends the loop, and what was read so far is returned.
    if (r <= 0) break;
    got += std::size_t(r);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

// Empty both when the key is missing and when it has no value. hasKelmID tells the two apart,
// because only a note without the key may pass as one a person wrote.
std::string kelmID(std::string_view head) {
  auto values = stripFrontmatter(head).values;
  auto it = values.find("kelm-id");
  return it == values.end() ? std::string() : it->second;
}

bool hasKelmID(std::string_view head) { return stripFrontmatter(head).values.contains("kelm-id"); }

// A missing section arrives as null and counts as an empty map. Any other value that is not an
// object, or one entry that each refuses, fails the whole map.
template <class M>
bool readMap(const Json& j, M& into, auto&& each) {
  if (j.is_null()) return true;
  if (!j.is_object()) return false;
  for (auto it = j.begin(); it != j.end(); ++it)
    if (!each(it.key(), it.value(), into)) return false;
  return true;
}

void walk(const std::string& root, const std::string& rel, int depth, std::vector<std::string>& out,
          const std::function<bool(const std::string&, const std::string&)>& enter) {
  if (depth > kMaxWalkDepth) return;
  std::string here = rel.empty() ? root : root + "/" + rel;
  DIR* d = ::opendir(here.c_str());
  if (!d) return;
  // The entries are collected and the folder closed before going deeper, so one folder at a time
  // is open however deep the tree is.
  std::vector<std::pair<std::string, bool>> entries;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // lstat shows a link as a link, so it is neither entered nor listed, and a link back up the
    // tree cannot make the walk circle.
    if (::lstat((here + "/" + name).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) entries.emplace_back(name, true);
    else if (S_ISREG(st.st_mode)) entries.emplace_back(name, false);
  }
  ::closedir(d);
  for (const auto& [name, dir] : entries) {
    std::string r = vaultJoinRel(rel, name);
    if (!dir) out.push_back(r);
    else if (enter(r, name)) walk(root, r, depth + 1, out, enter);
  }
}

}  // namespace

// Accepts a path only if each part is a plain name. "a/../b" fails at its second part, and "a//b"
// or a trailing slash fails on an empty one.
bool cleanRelative(std::string_view p) {
  if (p.empty() || p.front() == '/') return false;
  std::size_t at = 0;
  while (true) {
    std::size_t slash = p.find('/', at);
    std::string_view part = p.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (!plainName(part)) return false;
    if (slash == std::string_view::npos) return true;
    at = slash + 1;
  }
}

std::vector<std::string> walkVault(const std::string& root,
                                   const std::function<bool(const std::string&, const std::string&)>& enter) {
  std::vector<std::string> out;
  walk(root, "", 0, out, enter);
  // fileLocked searches this list by halves, and rescanLocked lets the last path win, so both
  // depend on the order.
  std::sort(out.begin(), out.end());
  return out;
}

std::string SafeName(std::string_view in) {
  std::string s(in);
  for (char& c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f || std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos) c = '-';
  }
  // Trimmed before the dot is looked at, since a space in front would hide it. The dot is replaced
  // because the walks pass over hidden names.
  s = std::string(text::trim(s));
  if (s.starts_with('.')) s[0] = '-';
  while (s.size() > kMaxName) {
    std::size_t i = s.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    s.resize(i);
  }
  // The cut may have left a space at the end.
  return std::string(text::trim(s));
}

// The folders a note belongs in, outermost first. key is the raw value the index remembers, name
// the form fit for disk, and a literal part is used as it stands without being claimed. Session
// main with unnamed window 2 gives main/2, a brief there main/2/.briefs, and anything of the
// critic just critic.
std::vector<PlacePart> places(const Meta& m) {
  if (m.source == kVaultCritic || m.folder == kVaultCritic) return {PlacePart{"", kVaultCritic, true}};
  std::vector<PlacePart> out;
  if (std::string session = SafeName(m.session); !session.empty()) {
    out.push_back({m.session, session, false});
    PlacePart w{m.windowName, SafeName(m.windowName), false};
    // An unusable window name gives way to the number, as key too, so windows without a name stay
    // apart.
    if (w.name.empty() && m.window) w.key = w.name = std::to_string(*m.window);
    if (!w.name.empty()) out.push_back(std::move(w));
  }
  if (m.source == "brief") out.push_back({"", ".briefs", true});
  return out;
}

std::string noteName(const Meta& m) {
  std::string name = SafeName(m.madeFrom ? *m.madeFrom : m.name);
  if (name.empty()) name = SafeName(m.title);
  if (name.empty()) name = m.id;
  // The ending is compared without regard to case, so README.MD is kept as it is.
  if (!endsMd(name)) name += ".md";
  return name;
}

VaultIndex VaultIndex::fresh() {
  VaultIndex idx;
  // Reserves the name at the root, so a session called critic gets "critic (1)" and does not mix
  // with the critic's own notes.
  idx.names[""][kVaultCritic] = 1;
  return idx;
}

Json VaultIndex::toJSON() const {
  Json j = Json::object();
  j["layout"] = layout;
  j["docs"] = Json::object();
  for (const auto& [id, p] : docs) j["docs"][id] = p;
  j["dirs"] = Json::object();
  for (const auto& [parent, keys] : dirs) {
    Json& inner = j["dirs"][parent] = Json::object();
    for (const auto& [k, v] : keys) inner[k] = v;
  }
  j["names"] = Json::object();
  for (const auto& [folder, taken] : names) {
    Json& inner = j["names"][folder] = Json::object();
    for (const auto& [k, v] : taken) inner[k] = v;
  }
  return j;
}

Result<> VaultIndex::save(const std::string& vault) const {
  // The vault itself may be new; what lies below it is reached without links.
  if (auto r = make_dirs(vault, 0700); !r) return r;
  // Names from disk need not be valid UTF-8. With replace, bad bytes are written as U+FFFD where
  // the default handler would throw.
  return writeBelow(vault, ".kelm/index.json", toJSON().dump(2, ' ', false, Json::error_handler_t::replace));
}

std::optional<VaultIndex> readIndex(const std::string& vault) {
  auto bytes = readRegular(vault + "/.kelm/index.json", kMaxIndex);
  if (!bytes) return std::nullopt;
  Json j = Json::parse(*bytes, nullptr, false);
  // Without exceptions a failed parse gives a discarded value, which is not an object and so ends
  // here too.
  if (!j.is_object()) return std::nullopt;
  auto layout = j.find("layout");
  if (layout == j.end() || !layout->is_number_integer() || layout->get<int64_t>() <= 0) return std::nullopt;
  VaultIndex idx;
  idx.layout = layout->get<int64_t>();
  // Two kinds of bad entry are treated differently: a value that is not a string refuses the whole
  // index, while a string that fails keep only loses its own entry.
  auto strings = [](bool keep(std::string_view)) {
    return [keep](const std::string& k, const Json& v, std::map<std::string, std::string>& into) {
      if (!v.is_string()) return false;
      // A path that could leave the vault is dropped, never followed.
      if (keep(v.get_ref<const std::string&>())) into[k] = v.get<std::string>();
      return true;
    };
  };
  auto docsOK = readMap(j.value("docs", Json()), idx.docs, strings(cleanRelative));
  auto dirsOK = readMap(j.value("dirs", Json()), idx.dirs,
                        [&](const std::string& k, const Json& v, auto& into) {
                          return readMap(v, into[k], strings(plainName));
                        });
  auto namesOK = readMap(j.value("names", Json()), idx.names, [](const std::string& k, const Json& v, auto& into) {
    return readMap(v, into[k], [](const std::string& name, const Json& n, std::map<std::string, int64_t>& m) {
      if (!n.is_number_integer()) return false;
      m[name] = n.get<int64_t>();
      return true;
    });
  });
  if (!docsOK || !dirsOK || !namesOK) return std::nullopt;
  return idx;
}

// Hands out a name that neither the index nor the disk has in this folder, and records it. The
// index keys are lower case, so Plan.md and plan.md count as one name even where the disk would
// hold both.
std::string VaultIndex::claim(const std::string& folder, const std::string& name, std::string_view ext,
                              const Taken& taken) {
  auto& here = names[folder];
  std::string low = text::lower(name);
  if (!here.contains(low) && !taken(vaultJoinRel(folder, name))) {
    here[low] = 1;
    return name;
  }
  std::string stem = name, ending;
  // Splits off the ending so that the number goes before it; folders pass an empty ext and get the
  // number at the very end.
  if (!ext.empty() && low.ends_with(ext) && name.size() >= ext.size()) {
    stem = name.substr(0, name.size() - ext.size());
    ending = name.substr(name.size() - ext.size());
  }
  // The count kept under a name is the next number to try. The first plan.md stores 1, the second
  // becomes "plan (1).md" and stores 2, and the third starts at "plan (2).md" without trying the
  // earlier ones again.
  int64_t n = here.contains(low) && here[low] > 0 ? here[low] : 1;
  while (true) {
    std::string cand = stem + " (" + std::to_string(n) + ")" + ending;
    ++n;
    std::string lowCand = text::lower(cand);
    if (here.contains(lowCand) || taken(vaultJoinRel(folder, cand))) continue;
    here[low] = n;
    here[lowCand] = 1;
    return cand;
  }
}

void VaultIndex::handed(const std::string& folder, const std::string& name) {
  auto& here = names[folder == "." ? std::string() : folder];
  auto& count = here[text::lower(name)];
  // A name already counted keeps its number, so claim does not begin again at 1.
  if (count <= 0) count = 1;
}

std::string VaultIndex::folderFor(const Taken& dirTaken, const Meta& m) {
  std::string cur;
  for (const auto& part : places(m)) {
    if (part.literal) {
      cur = vaultJoinRel(cur, part.name);
      continue;
    }
    auto& keys = dirs[cur];
    auto it = keys.find(part.key);
    // A key seen before keeps its folder. Sessions a:b and a?b both clean to a-b, but their keys
    // differ, so the second one gets "a-b (1)".
    std::string name = it != keys.end() ? it->second : claim(cur, part.name, "", dirTaken);
    keys[part.key] = name;
    cur = vaultJoinRel(cur, name);
  }
  return cur;
}

// The session or session and window folder a note lies in, counting only folders the index handed
// out. main/2/.briefs/x.md gives main/2, main/other/x.md gives main if other is unknown, and a
// note under an unknown first folder gives nothing.
std::string VaultIndex::scopeFolder(const std::string& notePath) const {
  if (layout <= 1) return "";
  std::string folder = vaultParentOf(notePath);
  if (lastOf(folder) == ".briefs") folder = vaultParentOf(folder);
  if (folder.empty()) return "";
  std::string first = folder.substr(0, folder.find('/'));
  auto hasValue = [&](const std::string& parent, const std::string& v) {
    auto it = dirs.find(parent);
    if (it == dirs.end()) return false;
    // dirs maps keys to names, so finding a name means looking through the values.
    return std::any_of(it->second.begin(), it->second.end(), [&](const auto& kv) { return kv.second == v; });
  };
  if (!hasValue("", first)) return "";
  if (folder.size() > first.size()) {
    std::string rest = folder.substr(first.size() + 1);
    std::string second = rest.substr(0, rest.find('/'));
    if (hasValue(first, second)) return first + "/" + second;
  }
  return first;
}

// Tells where a document's note would go without claiming anything or changing the index. The flag
// is false when no index could be read and the folder is built from the plain names alone.
std::pair<std::string, bool> FolderOf(const std::string& vault, const Meta& m) {
  auto idx = readIndex(vault);
  auto parts = places(m);
  std::string cur;
  if (!idx) {
    for (const auto& p : parts) cur = vaultJoinRel(cur, p.name);
    return {cur, false};
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto& p = parts[i];
    if (p.literal) {
      cur = vaultJoinRel(cur, p.name);
      continue;
    }
    auto d = idx->dirs.find(cur);
    if (d != idx->dirs.end())
      if (auto k = d->second.find(p.key); k != d->second.end()) {
        cur = vaultJoinRel(cur, k->second);
        continue;
      }
    // Below a folder the index does not know it can hold nothing either, so the remaining parts
    // take their plain names.
    for (std::size_t j = i; j < parts.size(); ++j) cur = vaultJoinRel(cur, parts[j].name);
    break;
  }
  return {cur, true};
}

void pruneDirs(const std::string& vaultIn, const std::string& folderIn) {
  std::string vault = clean_path(vaultIn), folder = clean_path(folderIn);
  // The slash matters: /v/notes2 starts with /v/notes but does not lie in it.
  if (!folder.starts_with(vault + "/")) return;
  auto top = VaultFolder::open(vault);
  if (!top) return;
  // Climbs from the folder towards the vault and stops at the first one that cannot be removed,
  // such as one that still holds a file. The vault itself is out of reach because rel is empty
  // there, and critic stays even when empty.
  for (std::string rel = folder.substr(vault.size() + 1); !rel.empty() && rel != kVaultCritic;
       rel = vaultParentOf(rel)) {
    auto at = top->spot(rel);
    if (!at || !at->dir.removeEmpty(at->name)) return;
  }
}

// The layout.

VaultLayout::VaultLayout(Store& store, VaultIndex index)
    : store_(store), root_(store.dir()), idx_(std::move(index)) {}

std::string VaultLayout::metaDir() const { return root_ + "/.kelm"; }

std::optional<std::string> VaultLayout::notePath(const std::string& id) {
  auto it = idx_.docs.find(id);
  return it == idx_.docs.end() ? std::nullopt : std::optional<std::string>(it->second);
}

bool VaultLayout::vaultTaken(const std::string& rel) const {
  struct stat st {};
  // lstat counts a link as taken even when its target is gone.
  return ::lstat((root_ + "/" + rel).c_str(), &st) == 0;
}

bool VaultLayout::vaultDirTaken(const std::string& rel) const {
  struct stat st {};
  // A real directory does not count as taken, so one that is already there can be claimed and
  // used. A file or a link in its place does.
  return ::lstat((root_ + "/" + rel).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

Taken VaultLayout::taken() const {
  return [this](const std::string& rel) { return vaultTaken(rel); };
}
Taken VaultLayout::dirTaken() const {
  return [this](const std::string& rel) { return vaultDirTaken(rel); };
}

std::map<std::string, std::map<std::string, std::string>> VaultLayout::dirsCopy() const {
  return idx_.layout <= 1 ? decltype(idx_.dirs){} : idx_.dirs;
}

std::optional<VaultLayout::Note> VaultLayout::tryLocked(const std::string& id, const std::string* source) {
  auto it = idx_.docs.find(id);
  if (it == idx_.docs.end()) return std::nullopt;
  auto bytes = readBelow(root_, it->second, kVaultMaxNote);
  if (!bytes) return std::nullopt;
  std::string_view head = std::string_view(*bytes).substr(0, kVaultHead);
  // A note with an id must carry this very one, so another document's note at the indexed path is
  // turned down. One without an id is accepted on its path alone, and only for a vault document,
  // whose text is stored without frontmatter.
  if (hasKelmID(head) ? kelmID(head) == id : (source && *source == "vault"))
    return Note{root_ + "/" + it->second, it->second, std::move(*bytes)};
  return std::nullopt;
}

Result<VaultLayout::Note> VaultLayout::fileLocked(const std::string& id, bool force) {
  std::optional<std::string> source;
  auto sourceOf = [&]() -> const std::string* {
    // The record is read once at most, however often the source is asked for below.
    if (!source) {
      auto m = store_.metaLocked(id);
      source = m ? m->source : std::string();
    }
    return &*source;
  };
  if (auto n = tryLocked(id, sourceOf())) return *n;
  // A note that is gone would make every read walk the vault: one the last
  // walk missed too waits up to 2 s for the next; one that moved since, or
  // is newer, is looked for now, and a write always looks.
  int64_t t = store_.now();
  // t >= at lets a clock that was set back walk at once. After a walk at 10,000 that missed this
  // id, a read at 11,999 fails here and one at 12,000 walks again.
  if (!force && walked_ && t >= walked_->at && t - walked_->at < kScanEvery && walked_->missed.contains(id))
    return fail(ErrNoDoc());
  auto files = rescanLocked();
  auto found = tryLocked(id, sourceOf());
  // A vault note may carry no id for the rescan to find, so after a move only its digest can lead
  // back to it, and that match is made by adoption.
  if (!found && *sourceOf() == "vault") {
    adoptLocked(true);
    found = tryLocked(id, sourceOf());
  }
  Walk w{t, {}};
  // Remembers every indexed note the walk did not see, not just the one asked for, so reads of the
  // others need no walk of their own.
  for (const auto& [known, rel] : idx_.docs)
    if (!std::binary_search(files.begin(), files.end(), rel)) w.missed.insert(known);
  if (!found) w.missed.insert(id);
  walked_ = std::move(w);
  if (found) return *found;
  return fail(ErrNoDoc());
}

std::vector<std::string> VaultLayout::rescanLocked() {
  auto files = walkVault(root_, [](const std::string&, const std::string& name) {
    // .briefs is the one hidden folder entered, because the layout puts notes there itself.
    return !name.starts_with('.') || name == ".briefs";
  });
  std::map<std::string, std::string> seen;
  for (const auto& rel : files) {
    if (!endsMd(lastOf(rel))) continue;
    auto head = readHead(root_ + "/" + rel, kVaultHead);
    if (!head) continue;
    // If two notes carry the same id, as after a copy, the path that sorts last is kept.
    if (std::string id = kelmID(*head); ValidID(id)) seen[id] = rel;
  }
  bool changed = false;
  for (auto& [id, rel] : seen) {
    auto& p = idx_.docs[id];
    if (p != rel) {
      p = rel;
      changed = true;
    }
  }
  // A failed save is tolerated: the paths in memory are right, and a later walk can find the ids
  // again.
  if (changed) (void)idx_.save(root_);
  return files;
}

// Everything in the vault that is neither a note nor hidden, by the same endsMd test the note
// walks use.
std::vector<std::string> VaultLayout::otherFilesLocked() const {
  auto files = walkVault(root_, [](const std::string&, const std::string& name) { return !name.starts_with('.'); });
  std::erase_if(files, [](const std::string& rel) { return lastOf(rel).starts_with('.') || endsMd(lastOf(rel)); });
  return files;
}

void VaultLayout::adoptLocked(bool force) {
  if (idx_.layout < 2) return;
  int64_t t = store_.now();
  if (!force && t >= adopted_ && t - adopted_ < kScanEvery) return;
  // Set before the walk, so an adoption that finds nothing also starts the two seconds.
  adopted_ = t;
  std::set<std::string> known;
  for (const auto& [id, p] : idx_.docs) known.insert(p);
  struct Found {
    std::string rel, text;
    int64_t mod;
    std::string digest;
  };
  std::vector<Found> found;
  auto files = walkVault(root_, [](const std::string& rel, const std::string& name) {
    // Compares the whole path, so only critic at the root is passed over, not a folder of that
    // name further down.
    return !name.starts_with('.') && rel != kVaultCritic;
  });
  for (const auto& rel : files) {
    std::string name = lastOf(rel);
    if (known.contains(rel) || name.starts_with('.') || !endsMd(name)) continue;
    std::string full = root_ + "/" + rel;
    auto text = readRegular(full, kVaultMaxText);
    // The key alone rules a note out, whatever its value: such a note is for rescanLocked to
    // place.
    if (!text || Check(*text) || hasKelmID(std::string_view(*text).substr(0, kVaultHead))) continue;
    struct stat st {};
    int64_t mod = ::lstat(full.c_str(), &st) == 0 ? vaultMtimeMs(st) : t;
    std::string digest = Hash(*text);
    found.push_back({rel, std::move(*text), mod, std::move(digest)});
  }
  if (found.empty()) return;
  // Vault documents whose note is no longer at its path, by digest, as candidates for having been
  // moved.
  std::map<std::string, std::vector<std::string>> gone;
  for (const auto& [id, p] : idx_.docs) {
    struct stat st {};
    if (::lstat((root_ + "/" + p).c_str(), &st) == 0) continue;
    if (auto m = store_.metaLocked(id); m && m->source == "vault" && !m->sha256.empty()) gone[m->sha256].push_back(id);
  }
  std::map<std::string, int> count;
  for (const auto& f : found) ++count[f.digest];
  auto unindexed = unindexedLocked();
  bool changed = false;
  // The records go in one batch with one sync, then the index with its own:
  // an adoption stopped before the index leaves the old index, and its
  // records are taken up again by the next one (never a second record for
  // one note).
  std::vector<Meta> batch;
  std::map<std::string, std::string> before = idx_.docs;
  for (const auto& f : found) {
    auto g = gone.find(f.digest);
    // A move is only certain when one missing document and one new note share the text. With two
    // on either side there is no telling which became which.
    if (g != gone.end() && g->second.size() == 1 && count[f.digest] == 1) {
      // The same text under another path: the person moved or renamed it.
      idx_.docs[g->second.front()] = f.rel;
      idx_.handed(vaultParentOf(f.rel), lastOf(f.rel));
      changed = true;
    } else if (auto u = unindexed.find(f.digest + "\n" + lastOf(f.rel)); u != unindexed.end()) {
      idx_.docs[u->second] = f.rel;
      idx_.handed(vaultParentOf(f.rel), lastOf(f.rel));
      // Used up, so that a second note of the same name and text does not get the same id.
      unindexed.erase(u);
      changed = true;
    } else {
      adoptOneLocked(f.rel, f.text, f.mod, batch);
      changed = true;
    }
  }
  if (auto r = store_.writeMetasLocked(batch); !r) {
    // Without their records the new ids would point at nothing, so the paths go back to what they
    // were.
    idx_.docs = std::move(before);
    return;
  }
  if (changed) (void)idx_.save(root_);
}

std::map<std::string, std::string> VaultLayout::unindexedLocked() {
  std::map<std::string, std::string> out;
  auto names = namesIn(metaDir());
  if (!names) return out;
  std::set<std::string> indexed;
  for (const auto& [id, p] : idx_.docs) indexed.insert(id);
  std::set<std::string> twice;
  for (const auto& name : *names) {
    // 24 characters of id and the five of .json.
    if (name.size() != 29 || !name.ends_with(".json")) continue;
    std::string id = name.substr(0, 24);
    if (!ValidID(id) || indexed.contains(id)) continue;
    auto m = store_.metaLocked(id);
    if (!m || m->source != "vault" || m->sha256.empty()) continue;
    // Not in the index, so the record keeps the name it was adopted under.
    std::string key = m->sha256 + "\n" + m->name;
    // Two records with the same digest and name cannot be told apart. The key is only noted here
    // and erased after the loop, since erasing at once would let a third record put it back.
    if (!out.emplace(key, id).second) twice.insert(key);
  }
  for (const auto& k : twice) out.erase(k);
  return out;
}

// Builds the record for a note and indexes it, but writes neither: the caller does both for the
// whole batch. The note itself is left untouched and gets no frontmatter.
void VaultLayout::adoptOneLocked(const std::string& rel, const std::string& text, int64_t mod,
                                 std::vector<Meta>& batch) {
  std::string name = lastOf(rel);
  Meta m;
  m.id = newID(store_.now());
  m.title = TitleFor(text, name);
  m.source = "vault";
  m.version = 1;
  m.name = name;
  m.createdAt = m.updatedAt = mod;
  m.size = int64_t(text.size());
  m.sha256 = Hash(text);
  std::vector<std::string> folders;
  // Climbs from the innermost folder and inserts in front, so main/2/x.md gives main, then 2.
  for (std::string f = vaultParentOf(rel); !f.empty(); f = vaultParentOf(f)) folders.insert(folders.begin(), lastOf(f));
  auto keyFor = [&](const std::string& parent, const std::string& folder) -> std::optional<std::string> {
    auto d = idx_.dirs.find(parent);
    if (d == idx_.dirs.end()) return std::nullopt;
    for (const auto& [k, v] : d->second)
      if (!k.starts_with(':') && v == folder) return k;
    return std::nullopt;
  };
  if (!folders.empty())
    if (auto session = keyFor("", folders[0])) {
      m.session = *session;
      // Only a note exactly two folders deep gets a window; deeper ones keep just the session.
      if (folders.size() == 2)
        if (auto w = keyFor(folders[0], folders[1])) {
          // Eighteen digits fit in 64 bits, so stoll cannot overflow and throw. A longer number is
          // taken as a name.
          bool number = !w->empty() && w->size() <= 18 && std::all_of(w->begin(), w->end(), ::isdigit);
          if (number) m.window = std::stoll(*w);
          else m.windowName = *w;
        }
    }
  m.fileName = FileName(m);
  idx_.docs[m.id] = rel;
  idx_.handed(vaultParentOf(rel), name);
  batch.push_back(std::move(m));
}

// Brings a vault document's record up to date after its note was edited outside the store. The
// version goes up as for any change, so an editor still holding the older one is noticed. The
// digest covers all bytes of the note, as it does on adoption.
void VaultLayout::freshLocked(Meta& m) {
  if (m.source != "vault") return;
  auto note = fileLocked(m.id);
  if (!note) return;
  std::string digest = Hash(note->bytes);
  if (digest == m.sha256) return;
  m.sha256 = digest;
  m.size = int64_t(note->bytes.size());
  m.version += 1;
  m.updatedAt = store_.now();
  (void)store_.writeMetaLocked(m);
}

// Changes the index in memory only, and the caller saves it. The folder is made first, because the
// claim needs the final folder.
Result<std::string> VaultLayout::placeLocked(const Meta& m) {
  std::string folder = idx_.folderFor(dirTaken(), m);
  if (!folder.empty())
    if (auto r = makeDirsBelow(root_, folder); !r) return fail(r.error());
  std::string name = idx_.claim(folder, noteName(m), ".md", taken());
  std::string path = vaultJoinRel(folder, name);
  idx_.docs[m.id] = path;
  return path;
}

Result<std::string> VaultLayout::readText(const std::string& id) {
  auto note = fileLocked(id);
  if (!note) return fail(note.error());
  return stripFrontmatter(note->bytes).text;
}

Result<> VaultLayout::writeText(const Meta& m, std::string_view text) {
  // The forced search follows a note that was moved since. If none is found, the document is
  // placed anew below.
  if (idx_.docs.contains(m.id))
    if (auto note = fileLocked(m.id, true))
      return writeBelow(root_, note->rel, m.source == "vault" ? std::string(text) : withFrontmatter(text, m));
  auto path = placeLocked(m);
  if (!path) return fail(path.error());
  // The claimed name is on disk before the note, so a note that exists is not missing from the
  // index.
  if (auto r = idx_.save(root_); !r) return r;
  return writeBelow(root_, *path, withFrontmatter(text, m));
}

void VaultLayout::removeText(const std::string& id) {
  if (auto note = fileLocked(id, true)) {
    removeFileBelow(root_, note->rel);
    pruneDirs(root_, dir_name(note->full));
  }
  // The entry goes even when no note was found, otherwise the index would go on naming it.
  idx_.docs.erase(id);
  (void)idx_.save(root_);
}

Result<std::optional<std::string>> VaultLayout::relocate(const Meta& m) {
  auto note = fileLocked(m.id, true);
  if (!note) return fail(note.error());
  // Read after fileLocked, which may just have corrected the path.
  std::string old = idx_.docs[m.id];
  bool inCritic = vaultParentOf(old) == kVaultCritic;
  bool belongs = m.source == kVaultCritic || m.folder == kVaultCritic;
  // Only crossing into or out of critic moves the file. For any other change of folder the note
  // stays, and the empty result says so.
  if (inCritic == belongs) return std::optional<std::string>();
  std::string folder = idx_.folderFor(dirTaken(), m);
  std::string to = vaultJoinRel(folder, idx_.claim(folder, lastOf(old), ".md", taken()));
  auto from = spotBelow(root_, note->rel);
  if (!from) return fail(from.error());
  auto into = spotBelow(root_, to, true);
  if (!into) return fail(into.error());
  if (auto r = from->dir.move(from->name, into->dir, into->name); !r)
    return fail(Error::sys(r.error().errnum(), "rename " + old));
  idx_.docs[m.id] = to;
  // Only after the move can the old folder be empty.
  pruneDirs(root_, dir_name(note->full));
  if (auto r = idx_.save(root_); !r) return fail(r.error());
  return std::optional<std::string>(to);
}

void VaultLayout::sweep(int64_t nowMs) {
  // Unlike the other walks this one enters hidden folders, .kelm among them, since writes leave
  // temporary files there too.
  auto files = walkVault(root_, [](const std::string&, const std::string& name) { return name != ".obsidian"; });
  for (const auto& rel : files) {
    if (!lastOf(rel).starts_with(".tmp-")) continue;
    auto st = statBelow(root_, rel);
    if (st && vaultMtimeMs(*st) < nowMs - kVaultLeftoverAge) removeFileBelow(root_, rel);
  }
}

Result<> VaultLayout::ensureCritic() {
  auto& root = idx_.names[""];
  // An index from fresh has the name already; one read from disk may not. It is reserved before
  // the folder is made, so no session can claim it in between.
  if (!root.contains(kVaultCritic)) {
    root[kVaultCritic] = 1;
    if (auto r = idx_.save(root_); !r) return r;
  }
  return makeDirsBelow(root_, kVaultCritic);
}

}  // namespace kelm::docs
