/*
 * Keeps documents as a text and a JSON record each, with the folder list in folders.json, either
 * flat in one directory or through a NoteLayout when Open finds a vault index. An operation checks
 * its arguments, takes mu_ and then works through the Locked helpers, which expect the mutex held
 * and must not take it, as std::mutex is not recursive. add and Update also hold a HomeLock
 * against other agents. Reads go through metaLocked, which rejects or repairs a record and lets
 * finish fill in the computed fields. Folders are only a field of the record plus the made list,
 * so moving one rewrites records.
 */
#include "kelm/docs/store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>

#include <re2/re2.h>

#include "kelm/base/files.hpp"
#include "kelm/base/format.hpp"
#include "kelm/base/paths.hpp"
#include "kelm/docs/rules.hpp"
#include "kelm/docs/vault.hpp"
#include "kelm/docs/vaultfolder.hpp"

namespace kelm::docs {

namespace {

constexpr std::size_t kStoreMaxText = 1048576;
// A record past this size fails to read, and metaLocked then answers ErrNoDoc for it.
constexpr std::size_t kMaxMeta = 65536;
// One hour in milliseconds: a younger temporary file may still belong to a write in progress.
constexpr int64_t kStoreLeftoverAge = 3600 * 1000;
constexpr int kStoreMaxDepth = 8;
const char kStoreCritic[] = "critic";

int64_t clockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The slash check keeps siblings apart: "a/bc" starts with "a/b" but is not below it, while
// "a/b/c" is.
bool below(const std::string& folder, const std::string& top) {
  return folder == top || (folder.size() > top.size() && folder.starts_with(top) && folder[top.size()] == '/');
}

// One more than the slashes: "a/b/c" has 3 parts. The root, an empty string, has none.
int partsOf(const std::string& folder) {
  return folder.empty() ? 0 : int(std::count(folder.begin(), folder.end(), '/')) + 1;
}

// True for "critic/x" but not for "critic" itself, which may hold documents.
bool underCritic(const std::string& folder) { return folder.starts_with(std::string(kStoreCritic) + "/"); }

// The replace handler swaps invalid UTF-8 for U+FFFD; the default one would throw out of the
// write.
std::string dumpStored(const Json& j) { return j.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace); }

}  // namespace

// Each sentinel is a function-local static, built on first use, so it is ready even for code that
// runs during static initialisation.
const Error& ErrEmpty() {
  static const Error e = Error::sentinel(ErrorKind::BadInput, "empty");
  return e;
}
const Error& ErrTooLarge() {
  static const Error e = Error::sentinel(ErrorKind::TooLarge, "larger than 1 MB");
  return e;
}
const Error& ErrNotUTF8() {
  static const Error e = Error::sentinel(ErrorKind::Unsupported, "not UTF-8 text");
  return e;
}
const Error& ErrNoDoc() {
  static const Error e = Error::sentinel(ErrorKind::NotFound, "no such document");
  return e;
}
const Error& ErrChanged() {
  static const Error e = Error::sentinel(ErrorKind::Conflict, "changed since that version");
  return e;
}
const Error& ErrNotFolder() {
  static const Error e = Error::sentinel(ErrorKind::BadInput, "not a folder name");
  return e;
}
const Error& ErrCriticFolder() {
  static const Error e = Error::sentinel(ErrorKind::BadInput, "critic has no folders inside it: a decision goes in critic itself");
  return e;
}
const Error& ErrNoFolder() {
  static const Error e = Error::sentinel(ErrorKind::NotFound, "no such folder");
  return e;
}
const Error& ErrFolderNotEmpty() {
  static const Error e = Error::sentinel(ErrorKind::Conflict, "the folder is not empty");
  return e;
}
const Error& ErrFolderThere() {
  static const Error e = Error::sentinel(ErrorKind::Conflict, "a folder of that name is there already");
  return e;
}

// Matches the text Check returns against the sentinels' messages. Whatever matches neither of the
// first two becomes ErrNotUTF8, so a further reason in Check needs its own branch here.
Error CheckError(const std::string& why) {
  if (why == ErrEmpty().message()) return ErrEmpty();
  if (why == ErrTooLarge().message()) return ErrTooLarge();
  return ErrNotUTF8();
}

// Six time bytes give 12 hex digits and the random part 12 more, the 24 that ValidID asks for.
// With the high byte first, ids sort by time: ms 1 starts with 000000000001, ms 256 with
// 000000000100.
std::string newID(int64_t ms) {
  std::string when;
  for (int shift = 40; shift >= 0; shift -= 8) when += char((uint64_t(ms) >> shift) & 0xFF);
  return hex(when) + random_hex(6);
}

// Only lower-case hex passes, so an id holds no slash or dot. metaLocked relies on this before it
// joins the id into a path.
bool ValidID(std::string_view id) {
  if (id.size() != 24) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string Hash(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  return hex(std::string_view(reinterpret_cast<const char*>(md), n));
}

// AT_FDCWD resolves a relative path against the working directory, as a plain open would.
Result<> writeFile(const std::string& path, std::string_view bytes) { return writeFileAt(AT_FDCWD, path, bytes); }

Result<> writeFileAt(int dir, const std::string& path, std::string_view bytes) {
  // The sweeper knows the ".tmp-" names as leftovers of a write that died.
  AtomicWrite how;
  how.mode = 0600;
  how.refuse_link = true;
  how.dir = dir;
  how.temp_name = [] { return ".tmp-" + random_hex(8); };
  return write_file_atomic(path, bytes, how);
}

Result<std::string> readRegular(const std::string& path, std::size_t limit) {
  return readRegularAt(AT_FDCWD, path, limit);
}

Result<std::string> readRegularAt(int dir, const std::string& path, std::size_t limit) {
  // Opened without following a link and without waiting on a pipe; what was
  // opened is what is checked.
  int fd = ::openat(dir, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // ELOOP is how O_NOFOLLOW reports a link as the last part of the path. Links among the folders
    // before it are still followed.
    if (errno == ELOOP) return fail(base_name(path) + " is not a regular file");
    return fail(Error::sys(errno, "open " + path));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(base_name(path) + " is not a regular file");
  }
  if (std::size_t(st.st_size) > limit) {
    ::close(fd);
    return fail(ErrTooLarge());
  }
  std::string out;
  // The spare byte lets the end of the file show without growing the buffer: 10 bytes are read
  // into 11, and the next read returns 0.
  out.resize(std::size_t(st.st_size) + 1);
  std::size_t got = 0;
  while (true) {
    // Reached when the file grew after fstat. The buffer stops at limit + 1 bytes; once that is
    // full, got exceeds limit and the check after the loop answers ErrTooLarge.
    if (got == out.size()) {
      if (out.size() > limit) break;
      out.resize(std::min(limit + 1, out.size() * 2 + 4096));
    }
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return fail(Error::sys(e, "read " + path));
    }
    if (n == 0) break;
    got += std::size_t(n);
  }
  ::close(fd);
  if (got > limit) return fail(ErrTooLarge());
  out.resize(got);
  return out;
}

// Leaves vault_ null, which is flat mode throughout this class. now starts as the system clock and
// can be replaced.
Store::Store(std::string dir) : now(clockMs), dir_(std::move(dir)) {}

std::shared_ptr<Store> Store::Open(const std::string& dir) {
  auto s = std::make_shared<Store>(dir);
  // The layout is given a reference to the store, so the store has to exist first and stay at its
  // address.
  if (auto idx = readIndex(dir)) s->vault_ = std::make_unique<VaultLayout>(*s, std::move(*idx));
  return s;
}

std::string Store::metaPath(const std::string& id) const {
  return (vault_ ? vault_->metaDir() : dir_) + "/" + id + ".json";
}

Result<> Store::ensureDir() {
  if (vault_) return make_dirs(vault_->metaDir(), 0700);
  if (auto r = make_dirs(dir_, 0700); !r) return r;
  struct stat st {};
  // lstat does not follow a link, so a dir_ that is itself a symbolic link is refused as well.
  if (::lstat(dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(dir_ + " is not a directory");
  return {};
}

const std::map<std::string, std::string>* Store::notesLocked() {
  // The cast holds because Open puts nothing but a VaultLayout in vault_. The pointer leads into
  // the index itself, so use it only while mu_ is held.
  return vault_ ? &static_cast<VaultLayout*>(vault_.get())->index().docs : nullptr;
}

// In a vault the note's file name on disk takes the place of the recorded name, which moves to
// madeFrom. Run it once per record: a second run would overwrite madeFrom with the note's name.
void Store::finish(Meta& m) {
  if (vault_)
    if (auto p = vault_->notePath(m.id)) {
      m.madeFrom = m.name;
      m.name = base_name(*p);
      m.vaultFolder = vault_->scopeFolder(*p);
    }
  m.path = PathOf(m);
}

Result<Meta> Store::metaLocked(const std::string& id) {
  if (!ValidID(id)) return fail(ErrNoDoc());
  auto bytes = readRegular(metaPath(id), kMaxMeta);
  if (!bytes) return fail(ErrNoDoc());
  auto j = parse_json(*bytes);
  if (!j) return fail(ErrNoDoc());
  auto m = MetaFromJSON(*j);
  // The record must carry the id it is filed under, so one copied to another file name is not
  // taken for a document.
  if (!m || m->id != id) return fail(ErrNoDoc());
  if (m->fileName.empty()) m->fileName = FileName(*m);
  // Update compares only a base above 0, so a version below 1 could never be matched by a caller.
  if (m->version < 1) m->version = 1;
  auto folder = CleanFolder(m->folder);
  // A folder name that no longer passes CleanFolder puts the document at the root instead of
  // losing it.
  m->folder = folder ? *folder : "";
  finish(*m);
  return *m;
}

std::vector<Meta> Store::listLocked() {
  std::vector<Meta> out;
  std::string dir = vault_ ? vault_->metaDir() : dir_;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // 24 id digits and ".json" make 29 characters. This passes over folders.json and temporary
    // files.
    if (name.size() != 29 || !name.ends_with(".json") || !ValidID(name.substr(0, 24))) continue;
    if (auto m = metaLocked(std::string(name.substr(0, 24)))) out.push_back(std::move(*m));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const Meta& a, const Meta& b) {
    // Documents of the same millisecond fall back to the id, so their order does not depend on
    // readdir.
    return a.createdAt != b.createdAt ? a.createdAt > b.createdAt : a.id > b.id;
  });
  return out;
}

Result<std::string> Store::textLocked(const std::string& id) {
  if (vault_) return vault_->readText(id);
  auto t = readRegular(dir_ + "/" + id + ".md", kStoreMaxText);
  if (!t) return fail(ErrNoDoc());
  return t;
}

Result<> Store::writeTextLocked(std::string_view text, const Meta& m) {
  if (vault_) return vault_->writeText(m, text);
  return writeFile(dir_ + "/" + m.id + ".md", text);
}

// Takes a copy, so clearing the computed fields leaves the caller's record whole.
Result<> Store::writeMetaLocked(Meta m) {
  m.path.clear();
  m.vaultFolder.clear();
  return writeRecordLocked(m.id + ".json", dumpStored(StoredJSON(m)));
}

Result<> Store::writeMetasLocked(const std::vector<Meta>& metas) {
  if (metas.empty()) return {};
  if (!vault_) {
    for (const auto& m : metas)
      if (auto r = writeMetaLocked(m); !r) return r;
    return {};
  }
  // The first record's path serves to open the .kelm folder once for the batch. at must outlive
  // the loop, since how.dir is its descriptor.
  auto at = spotBelow(dir_, ".kelm/" + metas.front().id + ".json", true);
  if (!at) return fail(at.error());
  AtomicWrite how;
  how.mode = 0600;
  how.refuse_link = true;
  how.dir = at->dir.fd();
  how.temp_name = [] { return ".tmp-" + random_hex(8); };
  // Leaves durability to the syncfs after the loop; an early return on a failed write skips that
  // sync.
  how.sync = false;
  for (Meta m : metas) {
    m.path.clear();
    m.vaultFolder.clear();
    if (auto r = write_file_atomic(m.id + ".json", dumpStored(StoredJSON(m)), how); !r) return r;
  }
  // One sync for every record and its name in the folder.
  if (::syncfs(at->dir.fd()) != 0) return fail(Error::sys(errno, "sync " + dir_ + "/.kelm"));
  return {};
}

// A vault's records lie in its .kelm folder among the person's own folders:
// they are reached through it without following a link.
Result<> Store::writeRecordLocked(const std::string& name, std::string_view bytes) {
  if (vault_) return writeBelow(dir_, ".kelm/" + name, bytes);
  return writeFile(dir_ + "/" + name, bytes);
}

bool Store::removeRecordLocked(const std::string& name) {
  if (vault_) return removeFileBelow(dir_, ".kelm/" + name);
  return ::unlink((dir_ + "/" + name).c_str()) == 0;
}

void Store::removeTextLocked(const std::string& id) {
  if (vault_) return vault_->removeText(id);
  ::unlink((dir_ + "/" + id + ".md").c_str());
}

void Store::sweepLocked() {
  if (vault_) return vault_->sweep(now());
  // With now at 10000000 the cutoff is 6400000: a leftover modified at 6399999 is removed, one at
  // 6400000 stays.
  int64_t cutoff = now() - kStoreLeftoverAge;
  DIR* d = ::opendir(dir_.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(".tmp-")) continue;
    std::string p = dir_ + "/" + std::string(name);
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    int64_t mtime = int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    if (mtime < cutoff) ::unlink(p.c_str());
  }
  ::closedir(d);
}

Result<Store::Added> Store::add(bool dedupe, const NewDoc& d) {
  // The arguments are checked before the lock and before anything is made on disk.
  if (auto why = Check(d.content)) return fail(CheckError(*why));
  auto folder = CleanFolder(d.folder);
  if (!folder) return fail(ErrNotFolder());
  if (underCritic(*folder)) return fail(ErrCriticFolder());
  std::lock_guard lk(mu_);
  std::string origin = d.origin.empty() ? "" : clean_path(d.origin);
  // Comes before the lock, whose path lies in this folder.
  if (auto r = ensureDir(); !r) return fail(r.error());
  // As for Update: another agent of this home adds to these files too, and
  // only under a lock both see are the look for a twin, the name claimed in
  // the index and the write one step.
  HomeLock shared((vault_ ? vault_->metaDir() : dir_) + "/store");
  if (auto held = shared.take(); !held) return fail(held.error());
  // A twin needs both the same origin and the same hash, so a file that changed since it was added
  // becomes a new document.
  if (dedupe && !d.origin.empty()) {
    std::string sum = Hash(d.content);
    for (auto& m : listLocked())
      if (m.origin == origin && m.sha256 == sum) return Added{std::move(m), true};
  }
  int64_t at = now();
  Meta m;
  m.title = CleanTitle(d.title);
  if (m.title.empty()) m.title = TitleFor(d.content, d.name);
  m.id = newID(at);
  m.session = d.session;
  m.window = d.window;
  m.windowName = d.windowName;
  m.pane = d.pane;
  m.paneId = d.paneId;
  m.agent = d.agent;
  m.agentSession = d.agentSession;
  m.agentCwd = d.agentCwd;
  m.source = d.source;
  m.createdAt = at;
  m.version = 1;
  m.size = int64_t(d.content.size());
  m.folder = *folder;
  // Only an absolute path is recorded, with the hash of the text. For another origin neither is
  // stored, which leaves a later dedupe nothing to match here.
  if (origin.starts_with('/')) {
    m.origin = origin;
    m.sha256 = Hash(d.content);
  }
  // A copy takes over where its source came from: session, window, pane and agent. When the source
  // is not found, the values from the request stay. metaLocked is used because Get would lock mu_
  // again.
  if (!d.copyOf.empty())
    if (auto c = metaLocked(d.copyOf)) {
      m.session = c->session;
      m.window = c->window;
      m.windowName = c->windowName;
      m.pane = c->pane;
      m.paneId = c->paneId;
      m.agent = c->agent;
      m.agentSession = c->agentSession;
      m.agentCwd = c->agentCwd;
      // A folder named in the request wins over the source's folder.
      if (folder->empty()) m.folder = c->folder;
    }
  if (!d.name.empty()) m.name = base_name(d.name);
  m.fileName = FileName(m);
  // Text first, record second: listing goes by records, so a failure between the two shows no
  // document without a text. When the record fails, the text is taken back.
  if (auto r = writeTextLocked(d.content, m); !r) return fail(r.error());
  if (auto r = writeMetaLocked(m); !r) {
    removeTextLocked(m.id);
    return fail(r.error());
  }
  // Only after the record is written, because finish replaces the name with that of the note.
  finish(m);
  sweepLocked();
  return Added{std::move(m), false};
}

Result<Meta> Store::Update(const std::string& id, std::string_view title, std::string_view content, int64_t base,
                           Meta* current) {
  if (auto why = Check(content)) return fail(CheckError(*why));
  std::lock_guard lk(mu_);
  // Another agent of this home has a store of its own on these files: the
  // version compare and the write are one step only under a lock both see.
  HomeLock shared((vault_ ? vault_->metaDir() : dir_) + "/store");
  auto held = shared.take();
  auto m = metaLocked(id);
  if (!m) return m;
  // Looked at after the record, so an unknown id answers ErrNoDoc even when the lock could not be
  // had.
  if (!held) return fail(held.error());
  // Brings m up to date with a note edited on disk, so that base is compared with the note as it
  // is now.
  if (vault_) vault_->fresh(*m);
  // With the record at version 3, base 2 fails and hands that record back through current, and
  // base 3 writes version 4. A base of 0 or less skips the compare and overwrites.
  if (base > 0 && base != m->version) {
    if (current) *current = *m;
    return fail(ErrChanged());
  }
  if (std::string t = CleanTitle(title); !t.empty()) m->title = t;
  m->version += 1;
  m->size = int64_t(content.size());
  m->updatedAt = now();
  m->fileName = FileName(*m);
  // For other sources the hash stays that of the text as added, so dedupe still recognises the
  // unchanged origin file after the document was edited here.
  if (m->source == "vault") m->sha256 = Hash(content);
  if (auto r = writeTextLocked(content, *m); !r) return fail(r.error());
  if (auto r = writeMetaLocked(*m); !r) return fail(r.error());
  m->path = PathOf(*m);
  return m;
}

Result<Doc> Store::Get(const std::string& id) {
  std::lock_guard lk(mu_);
  // Checks the id before textLocked puts it in a path. The record that is returned is read after
  // the text.
  if (auto m = metaLocked(id); !m) return fail(m.error());
  auto text = textLocked(id);
  if (!text) return fail(ErrNoDoc());
  auto m = metaLocked(id);
  if (!m) return fail(m.error());
  if (vault_) vault_->fresh(*m);
  return Doc{std::move(*m), std::move(*text)};
}

Result<> Store::Delete(const std::string& id) {
  std::lock_guard lk(mu_);
  if (auto m = metaLocked(id); !m) return fail(m.error());
  removeTextLocked(id);
  if (!removeRecordLocked(id + ".json")) return fail(Error::sys(errno, "remove " + metaPath(id)));
  return {};
}

std::vector<Meta> Store::List() {
  std::lock_guard lk(mu_);
  // Takes in notes made by hand before listing; Folders does without this step.
  if (vault_) vault_->adopt(false);
  return listLocked();
}

Store::Listing Store::ListAll() {
  std::lock_guard lk(mu_);
  if (vault_) vault_->adopt(false);
  Listing l;
  l.docs = listLocked();
  // Built from the same docs that are returned, so a document's folder is in the folder list too.
  l.folders = foldersLocked(madeLocked(), l.docs);
  return l;
}

// Folders.

std::vector<std::string> Store::madeLocked() {
  // A missing, unreadable or malformed file counts as an empty list, and single bad entries are
  // dropped.
  std::vector<std::string> out;
  auto bytes = readRegular((vault_ ? vault_->metaDir() : dir_) + "/folders.json", kStoreMaxText);
  if (!bytes) return out;
  auto j = parse_json(*bytes);
  if (!j || !j->is_array()) return out;
  for (const auto& e : *j)
    if (e.is_string())
      if (auto f = CleanFolder(e.get<std::string>()); f && !f->empty()) out.push_back(*f);
  return out;
}

// Sorts and drops empty names and duplicates, so callers may push a folder that is already listed.
Result<> Store::saveMadeLocked(std::vector<std::string> made) {
  std::set<std::string> seen;
  Json list = Json::array();
  std::sort(made.begin(), made.end());
  for (auto& f : made)
    if (!f.empty() && seen.insert(f).second) list.push_back(f);
  // Needed here because making a folder can be the first write to a new store.
  if (auto r = ensureDir(); !r) return r;
  return writeRecordLocked("folders.json", dumpStored(list));
}

std::vector<std::string> Store::foldersLocked(const std::vector<std::string>& made, const std::vector<Meta>& docs) {
  std::set<std::string> all;
  // Adds a folder and its parents, stopping at one already present, whose parents are then present
  // too. "a/b/c" adds itself, "a/b" and "a"; a following "a/b/d" adds only itself.
  auto addUp = [&](std::string f) {
    while (!f.empty() && all.insert(f).second) {
      std::size_t slash = f.rfind('/');
      f = slash == std::string::npos ? "" : f.substr(0, slash);
    }
  };
  for (const auto& f : made) addUp(f);
  for (const auto& d : docs) addUp(d.folder);
  // The set yields sorted names, which the binary searches in RemoveFolder and MoveFolder depend
  // on.
  return {all.begin(), all.end()};
}

std::vector<std::string> Store::Folders() {
  std::lock_guard lk(mu_);
  return foldersLocked(madeLocked(), listLocked());
}

Result<std::string> Store::MakeFolder(std::string_view folder) {
  auto f = CleanFolder(folder);
  if (!f || f->empty()) return fail(ErrNotFolder());
  if (underCritic(*f)) return fail(ErrCriticFolder());
  std::lock_guard lk(mu_);
  auto made = madeLocked();
  // Making a folder that exists succeeds, as the save drops the duplicate.
  made.push_back(*f);
  if (auto r = saveMadeLocked(std::move(made)); !r) return fail(r.error());
  return *f;
}

Result<> Store::EnsureCritic() {
  std::lock_guard lk(mu_);
  if (vault_)
    if (auto r = vault_->ensureCritic(); !r) return r;
  auto made = madeLocked();
  // Already listed means nothing is written.
  if (std::find(made.begin(), made.end(), kStoreCritic) != made.end()) return {};
  made.push_back(kStoreCritic);
  return saveMadeLocked(std::move(made));
}

Result<> Store::RemoveFolder(std::string_view folder) {
  auto f = CleanFolder(folder);
  if (!f || f->empty()) return fail(ErrNotFolder());
  std::lock_guard lk(mu_);
  auto made = madeLocked();
  auto docs = listLocked();
  auto all = foldersLocked(made, docs);
  if (!std::binary_search(all.begin(), all.end(), *f)) return fail(ErrNoFolder());
  // A document at any depth blocks the removal; empty folders below do not and go along with it.
  for (const auto& d : docs)
    if (below(d.folder, *f)) return fail(ErrFolderNotEmpty());
  // Removing "a" drops "a" and "a/b" but keeps "ab". A parent that was listed only because of the
  // removed folder disappears from the list as well.
  std::erase_if(made, [&](const std::string& m) { return below(m, *f); });
  return saveMadeLocked(std::move(made));
}

Result<int> Store::MoveFolder(std::string_view fromText, std::string_view toText) {
  auto from = CleanFolder(fromText), to = CleanFolder(toText);
  if (!from || !to || from->empty() || to->empty()) return fail(ErrNotFolder());
  // Answers before the folder is looked up, so moving a name onto itself returns 0 even if no such
  // folder exists.
  if (*from == *to) return 0;
  // A folder cannot go inside itself, as from "a" to "a/b".
  if (below(*to, *from)) return fail(ErrNotFolder());
  if (*from == kStoreCritic || underCritic(*to)) return fail(ErrCriticFolder());
  std::lock_guard lk(mu_);
  auto made = madeLocked();
  auto docs = listLocked();
  auto all = foldersLocked(made, docs);
  if (!std::binary_search(all.begin(), all.end(), *from)) return fail(ErrNoFolder());
  if (std::binary_search(all.begin(), all.end(), *to)) return fail(ErrFolderThere());
  // Swaps the prefix only: from "a/b" to "x", "a/b/c" becomes "x/c". Valid just for names that are
  // below from.
  auto moved = [&](const std::string& f) { return *to + f.substr(from->size()); };
  int deepest = 0;
  for (const auto& f : all)
    if (below(f, *from)) {
      // Counts the levels under from: for "a/b" and "a/b/c/d" the rest "/c/d" gives 2. Moved to
      // "x/y", that makes 2 + 2 = 4 parts, within the 8 allowed. These checks finish before the
      // first write, so a refused move changes nothing.
      deepest = std::max(deepest, int(std::count(f.begin() + std::ptrdiff_t(from->size()), f.end(), '/')));
      // A longer path would read back as no folder at all.
      if (moved(f).size() >= 256) return fail(ErrNotFolder());
    }
  if (partsOf(*to) + deepest > kStoreMaxDepth) return fail(ErrNotFolder());
  int count = 0;
  for (auto& d : docs)
    if (below(d.folder, *from)) {
      d.folder = moved(d.folder);
      // Records are written one at a time; a failure here leaves the earlier ones in the new
      // folder.
      if (auto r = writeMetaLocked(d); !r) return fail(r.error());
      ++count;
    }
  for (auto& m : made)
    if (below(m, *from)) m = moved(m);
  // from may have been listed only through its documents. Adding to keeps the new folder listed
  // once it is empty.
  made.push_back(*to);
  if (auto r = saveMadeLocked(std::move(made)); !r) return fail(r.error());
  return count;
}

Result<Meta> Store::Move(const std::string& id, std::string_view folder, std::string_view title) {
  auto f = CleanFolder(folder);
  // Unlike MakeFolder, an empty name is accepted here: it moves the document to the root.
  if (!f) return fail(ErrNotFolder());
  if (underCritic(*f)) return fail(ErrCriticFolder());
  std::lock_guard lk(mu_);
  auto m = metaLocked(id);
  if (!m) return m;
  m->folder = *f;
  // An empty or unchanged title leaves the file name as it was.
  if (std::string t = CleanTitle(title); !t.empty() && t != m->title) {
    m->title = t;
    m->fileName = FileName(*m);
  }
  if (auto r = writeMetaLocked(*m); !r) return fail(r.error());
  if (vault_) {
    auto to = vault_->relocate(*m);
    if (!to) return fail(to.error());
    // The outer result tells of failure, the inner optional whether the note moved; without a move
    // the name stays.
    if (*to) m->name = base_name(**to);
  }
  m->path = PathOf(*m);
  return m;
}

// Links.

std::optional<VaultFiles> Store::vaultFilesLocked(const std::vector<Meta>& docs,
                                                  std::vector<std::optional<std::string>>* texts) {
  if (texts) texts->clear();
  const auto* notes = notesLocked();
  VaultFiles out;
  for (const auto& d : docs) {
    auto text = textLocked(d.id);
    // One entry per document, empty for an unreadable text, so texts[i] belongs to docs[i].
    // LinksOf indexes on that.
    if (texts) texts->push_back(text ? std::optional<std::string>(*text) : std::nullopt);
    if (!notes || !text) continue;
    if (auto it = notes->find(d.id); it != notes->end()) {
      if (auto aliases = AliasesOf(*text); !aliases.empty()) out.aliases[it->second] = std::move(aliases);
      if (auto title = TitleOf(*text); !title.empty()) out.titles[it->second] = std::move(title);
    }
  }
  // Checked only after the loop, because a flat store still needs texts filled.
  if (!vault_) return std::nullopt;
  out.files = static_cast<VaultLayout*>(vault_.get())->otherFilesLocked();
  return out;
}

Result<Store::LinkSet> Store::LinksOf(const std::string& id) {
  std::lock_guard lk(mu_);
  if (auto m = metaLocked(id); !m) return fail(m.error());
  // Backlinks are not stored anywhere, so finding them means reading and resolving the links of
  // the whole store.
  auto docs = listLocked();
  std::vector<std::optional<std::string>> texts;
  auto files = vaultFilesLocked(docs, &texts);
  Resolver resolve(docs, notesLocked(), files ? &*files : nullptr);
  LinkSet out;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    const Meta& d = docs[i];
    const auto& text = texts[i];
    if (!text) continue;
    for (auto& l : Links(*text)) {
      // Resolved before l is moved into the result, which would leave its target unusable.
      const Meta* to = resolve.find(l.target, d);
      if (d.id == id) {
        // A link that resolves to nothing is kept, without a document. A link from the document to
        // itself lands here and not among the backlinks.
        out.links.push_back({std::move(l), to ? std::optional<Meta>(*to) : std::nullopt});
      } else if (to && to->id == id) {
        out.backlinks.push_back({d, l.line});
        // One backlink per document, with the line of the first link that leads here.
        break;
      }
    }
  }
  return out;
}

std::optional<Meta> Store::ResolveFrom(std::string_view target, const std::string& fromID) {
  std::lock_guard lk(mu_);
  auto docs = listLocked();
  // With an empty or unknown fromID the target is resolved from a blank record.
  Meta from;
  if (!fromID.empty())
    if (auto m = metaLocked(fromID)) from = std::move(*m);
  // A flat store skips this call, which would read each document's text for nothing.
  auto files = vault_ ? vaultFilesLocked(docs) : std::nullopt;
  Resolver resolve(docs, notesLocked(), files ? &*files : nullptr);
  const Meta* m = resolve.find(target, from);
  return m ? std::optional<Meta>(*m) : std::nullopt;
}

}  // namespace kelm::docs
