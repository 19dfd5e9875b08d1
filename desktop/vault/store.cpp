#include "desktop/vault/store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <numeric>

#include "desktop/core/files.hpp"
#include "desktop/vault/files.hpp"
#include "desktop/vault/md/text.hpp"
#include "desktop/vault/search.hpp"
#include "desktop/vault/watch.hpp"

namespace vault {

namespace fs = std::filesystem;
using namespace internal;

namespace {

std::unexpected<Error> refuse() { return std::unexpected(message_error(kNotInVault)); }

// The name's last three bytes: a suffix of other bytes cannot lower to
// these three ASCII ones.
bool is_note_name(std::string_view name) {
  auto is = [](char c, char lower) { return c == lower || c == lower - 32; };
  std::size_t n = name.size();
  return n >= 3 && name[n - 3] == '.' && is(name[n - 2], 'm') && is(name[n - 1], 'd');
}

std::optional<FileTime> time_of(const struct stat& st) {
  if (st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec > 999'999'999) return std::nullopt;
  return FileTime{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

// 0, 1, ... n - 1: the entries of a walk in the order listed.
std::vector<std::uint32_t> walk_order(std::size_t n) {
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), std::uint32_t(0));
  return order;
}

// The paths one walk found, in one buffer: a walk of a vault that did not
// change is held against the last scan with no string of its own per entry.
class Paths {
 public:
  std::size_t size() const { return at_.size(); }
  std::string_view operator[](std::size_t i) const { return std::string_view(bytes_).substr(at_[i].first, at_[i].second); }
  // `rel` + "/" + `name`, or `name` alone at the root; gives its index.
  std::size_t add(std::string_view rel, std::string_view name) {
    std::size_t start = bytes_.size();
    if (!rel.empty()) {
      bytes_.append(rel);
      bytes_ += '/';
    }
    bytes_.append(name);
    at_.emplace_back(start, bytes_.size() - start);
    return at_.size() - 1;
  }
  // The indices in byte order of their paths; equal paths keep their walk
  // order when `stable`.
  std::vector<std::uint32_t> sorted(bool stable) const {
    std::vector<std::uint32_t> order = walk_order(size());
    auto less = [&](std::uint32_t a, std::uint32_t b) { return (*this)[a] < (*this)[b]; };
    if (stable) std::stable_sort(order.begin(), order.end(), less);
    else std::sort(order.begin(), order.end(), less);
    return order;
  }
  std::vector<std::string> strings(const std::vector<std::uint32_t>& order) const {
    std::vector<std::string> out;
    out.reserve(order.size());
    for (std::uint32_t i : order) out.emplace_back((*this)[i]);
    return out;
  }
  // Whether the paths, in byte order, are `list`.
  bool sorted_equals(const std::vector<std::string>& list) const {
    if (list.size() != size()) return false;
    auto order = sorted(false);
    for (std::size_t i = 0; i < order.size(); i++)
      if ((*this)[order[i]] != list[i]) return false;
    return true;
  }

 private:
  std::string bytes_;
  std::vector<std::pair<std::size_t, std::size_t>> at_;  // offset and size in bytes_
};

// Every folder, other file and note below the root in the order listed,
// each note with its time.
struct Walk {
  Paths folders, files, notes;
  std::vector<std::optional<FileTime>> times;  // of notes[i]
  // A note named here is a link, or a file with other names: it can change
  // with nothing happening in its folder.
  bool reachable_elsewhere = false;
  // A folder below the root, or an entry of one, could not be read: only
  // another walk finds what it holds.
  bool incomplete = false;
};

struct Candidate {
  std::string path;
  std::optional<FileTime> time;
};

thread_local std::optional<std::string> failing_listing;

// Lists one folder into the walk, queueing its folders; false when it
// cannot be opened.
bool list_folder(const fs::path& dir, const std::string& rel, Walk& walk, std::vector<std::size_t>& work) {
  thread_io().listings++;
  DIR* d = nullptr;
  if (failing_listing && *failing_listing == rel) {
    failing_listing.reset();
    errno = EMFILE;
  } else {
    d = ::opendir(dir.c_str());
  }
  if (!d) {
    walk.incomplete = true;
    return false;
  }
  int dfd = ::dirfd(d);
  std::string lossy;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) {
      // The end, or an error that ends this listing.
      if (errno != 0) walk.incomplete = true;
      break;
    }
    std::string_view raw = e->d_name;
    if (raw.starts_with('.')) continue;  // ".", "..", and every hidden entry
    std::string_view name = raw;
    if (!varlith::core::valid_utf8(raw)) name = lossy = varlith::core::utf8_lossy(raw);
    unsigned char type = e->d_type;
    struct stat own;
    bool have_own = false;
    if (type == DT_UNKNOWN) {
      if (::fstatat(dfd, e->d_name, &own, AT_SYMLINK_NOFOLLOW) != 0) {
        walk.incomplete = true;
        continue;
      }
      have_own = true;
      type = S_ISDIR(own.st_mode) ? DT_DIR : S_ISLNK(own.st_mode) ? DT_LNK : S_ISREG(own.st_mode) ? DT_REG : DT_FIFO;
    }
    if (type == DT_DIR) {
      work.push_back(walk.folders.add(rel, name));
      continue;
    }
    bool note = is_note_name(name) && (type == DT_REG || type == DT_LNK);
    if (note && type == DT_LNK) {
      walk.reachable_elsewhere = true;
      // A link is read through, so only one to a regular file (or to nothing,
      // which reads as an unreadable note) is a note.
      struct stat target;
      if (::fstatat(dfd, e->d_name, &target, 0) == 0 && !S_ISREG(target.st_mode)) note = false;
    }
    if (!note) {
      walk.files.add(rel, name);
      continue;
    }
    if (!have_own) have_own = ::fstatat(dfd, e->d_name, &own, AT_SYMLINK_NOFOLLOW) == 0;
    if (have_own && own.st_nlink > 1) walk.reachable_elsewhere = true;
    walk.notes.add(rel, name);
    walk.times.push_back(have_own ? time_of(own) : std::nullopt);
  }
  ::closedir(d);
  return true;
}

}  // namespace

Result<Vault> open_vault(const fs::path& root) {
  std::error_code ec;
  fs::path abs = fs::absolute(root, ec);
  if (ec) abs = root;
  struct stat st;
  if (::stat(abs.c_str(), &st) != 0) return std::unexpected(io_error(errno).context(fmt::format("reading {}", abs.string())));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(message_error("not a folder").context(fmt::format("reading {}", abs.string())));
  Vault v;
  v.root = abs;
  if (auto r = refresh_vault(v); !r) return std::unexpected(std::move(r.error()));
  return v;
}

namespace {

// The walk of every folder below the root; fails only when the root itself
// cannot be listed.
Result<Walk> walk_vault(const fs::path& root) {
  Walk walk;
  constexpr std::size_t kRoot = std::size_t(-1);
  std::vector<std::size_t> work{kRoot};
  bool first = true;
  std::string rel;
  while (!work.empty()) {
    std::size_t at = work.back();
    work.pop_back();
    // A copy: listing adds to the buffer the folder's path stands in.
    rel = at == kRoot ? std::string() : std::string(walk.folders[at]);
    fs::path dir = rel.empty() ? root : root / rel;
    if (!list_folder(dir, rel, walk, work) && first)
      return std::unexpected(io_error(errno).context(fmt::format("reading {}", root.string())));
    first = false;
  }
  return walk;
}

// The walk's notes with their times, in `order`.
std::vector<Candidate> candidates(const Walk& walk, const std::vector<std::uint32_t>& order) {
  std::vector<Candidate> out;
  out.reserve(order.size());
  for (std::uint32_t i : order) out.push_back({std::string(walk.notes[i]), walk.times[i]});
  return out;
}

// What the walk found, held against `last`: `last` itself when nothing
// differs.
std::shared_ptr<const VaultScan> scan_walked(const fs::path& root, const Walk& walk,
                                             std::shared_ptr<const VaultScan> last, bool texts) {
  static const VaultScan none;
  const VaultScan& was = last ? *last : none;
  std::vector<std::uint32_t> by_path = walk.notes.sorted(false);
  // The disk as it was, and every text there that was asked for: nothing to read.
  auto same_notes = [&] {
    if (walk.notes.size() != was.notes.size()) return false;
    auto it = was.notes.begin();
    for (std::uint32_t i : by_path) {
      if (it->first != walk.notes[i] || it->second.mtime != walk.times[i]) return false;
      ++it;
    }
    return true;
  };
  if (last && (!texts || was.texts) && same_notes() && walk.folders.sorted_equals(was.folders) &&
      walk.files.sorted_equals(was.files))
    return last;
  std::vector<Candidate> notes = candidates(walk, by_path);
  auto scan = std::make_shared<VaultScan>();
  scan->folders = walk.folders.strings(walk.folders.sorted(true));
  scan->files = walk.files.strings(walk.files.sorted(true));
  scan->texts = texts;
  scan->lists_changed = !last || scan->folders != was.folders || scan->files != was.files;
  for (Candidate& c : notes) {
    auto old = was.notes.find(c.path);
    bool same = old != was.notes.end() && old->second.mtime == c.time;
    if (!same) scan->changed.push_back(c.path);
    ScannedNote note = same ? old->second : ScannedNote{c.time, nullptr, nullptr};
    if (!same || (texts && !note.text)) {
      auto read = read_regular_file(root / c.path);
      std::string text = read ? std::move(*read) : std::string();
      scan->reads++;
      if (!same || !note.entry) note.entry = std::make_shared<const NoteEntry>(build_note_entry(c.path, c.time, text));
      note.text = texts ? search_text(c.path, std::move(text), note.entry->tags) : nullptr;
    }
    scan->notes.emplace_hint(scan->notes.end(), std::move(c.path), std::move(note));
  }
  for (const auto& [path, note] : was.notes)
    if (!scan->notes.contains(path)) scan->removed.push_back(path);
  return std::shared_ptr<const VaultScan>(std::move(scan));
}

}  // namespace

ThreadIo io_on_this_thread() { return thread_io(); }

void fail_next_listing_on_this_thread(std::string rel) { failing_listing = std::move(rel); }

std::shared_ptr<const VaultScan> scan_of(const Vault& vault) {
  auto scan = std::make_shared<VaultScan>();
  scan->folders = vault.folders;
  scan->files = vault.files;
  for (const auto& [path, entry] : vault.notes)
    scan->notes.emplace_hint(scan->notes.end(), path,
                             ScannedNote{entry.mtime, std::make_shared<const NoteEntry>(entry), nullptr});
  return scan;
}

Result<std::shared_ptr<const VaultScan>> scan_vault(const fs::path& root, std::shared_ptr<const VaultScan> last,
                                                    bool texts, ChangeWatch* watch) {
  if (watch && last && watch->unchanged_since(*last) && (!texts || last->texts)) return last;
  auto walked = walk_vault(root);
  if (!walked) return std::unexpected(std::move(walked.error()));
  auto scan = scan_walked(root, *walked, std::move(last), texts);
  if (watch) watch->walked(scan, walked->reachable_elsewhere || walked->incomplete);
  return scan;
}

bool apply_scan_changes(Vault& vault, const VaultScan& scan) {
  bool changed = scan.lists_changed || !scan.changed.empty() || !scan.removed.empty();
  for (const std::string& path : scan.removed) vault.notes.erase(path);
  for (const std::string& path : scan.changed) {
    auto at = scan.notes.find(path);
    if (at == scan.notes.end()) continue;
    const ScannedNote& note = at->second;
    NoteEntry entry = note.entry ? *note.entry : NoteEntry{};
    if (!note.entry) {
      auto text = read_regular_file(vault.root / path);
      entry = build_note_entry(path, note.mtime, text ? *text : std::string());
    }
    vault.notes.insert_or_assign(path, std::move(entry));
  }
  if (scan.lists_changed) {
    vault.files = scan.files;
    vault.folders = scan.folders;
  }
  return changed;
}

bool apply_scan(Vault& vault, const VaultScan& scan) {
  bool changed =
      !(scan.folders == vault.folders && scan.files == vault.files && scan.notes.size() == vault.notes.size());
  std::map<std::string, NoteEntry> notes;
  for (const auto& [path, note] : scan.notes) {
    auto old = vault.notes.extract(path);
    if (!old.empty() && old.mapped().mtime == note.mtime) {
      notes.insert(notes.end(), std::move(old));
      continue;
    }
    changed = true;
    if (note.entry) {
      notes.emplace_hint(notes.end(), path, *note.entry);
      continue;
    }
    // The vault's entry is of another time than the scan saw and the scan
    // did not read the note: read it here, as refresh_vault would.
    auto text = read_regular_file(vault.root / path);
    notes.emplace_hint(notes.end(), path, build_note_entry(path, note.mtime, text ? *text : std::string()));
  }
  vault.notes = std::move(notes);
  vault.files = scan.files;
  vault.folders = scan.folders;
  return changed;
}

Result<bool> refresh_vault(Vault& vault) {
  auto walked = walk_vault(vault.root);
  if (!walked) return std::unexpected(std::move(walked.error()));
  std::vector<std::string> folders = walked->folders.strings(walked->folders.sorted(true));
  std::vector<std::string> files = walked->files.strings(walked->files.sorted(true));
  std::vector<Candidate> walked_notes = candidates(*walked, walk_order(walked->notes.size()));
  bool changed = !(folders == vault.folders && files == vault.files && walked_notes.size() == vault.notes.size());
  std::map<std::string, NoteEntry> notes;
  for (Candidate& c : walked_notes) {
    auto old = vault.notes.extract(c.path);
    if (!old.empty() && old.mapped().mtime == c.time) {
      notes.insert(std::move(old));
      continue;
    }
    auto text = read_regular_file(vault.root / c.path);
    NoteEntry e = build_note_entry(c.path, c.time, text ? *text : std::string());
    notes.insert_or_assign(std::move(c.path), std::move(e));
    changed = true;
  }
  // Only the notes that stayed were taken out of the old map; on a read error
  // nothing above fails, so the vault changes only here, as a whole.
  vault.notes = std::move(notes);
  vault.files = std::move(files);
  vault.folders = std::move(folders);
  return changed;
}

Result<NoteText> read_note(const Vault& vault, std::string_view path) {
  auto p = checked_path(vault, path);
  if (!p) return std::unexpected(std::move(p.error()));
  fs::path file = vault.root / *p;
  auto text = read_regular_file(file);
  if (!text) return std::unexpected(std::move(text.error()).context(fmt::format("reading {}", path)));
  return NoteText{std::move(*text), file_time(file)};
}

Result<std::optional<FileTime>> save_note(Vault& vault, std::string_view path, std::string_view text,
                                          std::optional<FileTime> expected) {
  auto p = checked_path(vault, path);
  if (!p) return std::unexpected(std::move(p.error()));
  if (p->empty()) return refuse();
  fs::path file = vault.root / *p;
  auto at = write_target(vault, file);
  if (!at) return std::unexpected(std::move(at.error()));
  if (expected) {
    struct stat st;
    if (::stat(file.c_str(), &st) == 0) {
      auto now = time_of(st);
      if (now && *now != *expected) return std::unexpected(conflict_error());
    }
  }
  auto writing = [&](Error e) { return std::unexpected(std::move(e).context(fmt::format("writing {}", path))); };
  fs::path temp = at->parent_path() / fmt::format(".{}.tmp", at->filename().string());
  struct stat note;
  bool existed = ::stat(at->c_str(), &note) == 0;
  mode_t mode = existed ? (note.st_mode & 07777) : 0666;
  // A stale entry of the temporary name, a planted link included, goes
  // first, so the exclusive create below writes a file of our own.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return writing(io_error(errno));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return writing(io_error(errno));
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return writing(io_error(err));
  };
  if (existed && ::fchmod(fd, mode) != 0) return fail(errno);
  for (std::size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return writing(io_error(err));
  }
  if (::rename(temp.c_str(), at->c_str()) != 0) return writing(io_error(errno));
  std::optional<FileTime> now = file_time(file);
  vault.notes.insert_or_assign(*p, build_note_entry(*p, now, text));
  return now;
}

Result<std::string> create_note(Vault& vault, std::string_view folder, std::string_view title, std::string_view text) {
  std::string t(md::text::trim(title));
  if (t.empty()) t = "Untitled";
  if (!is_valid_note_title(t)) return std::unexpected(message_error(fmt::format("\u201C{}\u201D cannot be a note's name", t)));
  auto f = checked_path(vault, folder, true);
  if (!f) return std::unexpected(std::move(f.error()));
  auto named = [&](std::string_view stem) {
    return f->empty() ? fmt::format("{}.md", stem) : fmt::format("{}/{}.md", *f, stem);
  };
  std::string candidate = named(t);
  for (std::uint64_t n = 1; entry_exists(vault.root / candidate); ++n) candidate = named(fmt::format("{} {}", t, n));
  if (!f->empty()) {
    std::error_code ec;
    fs::create_directories(vault.root / *f, ec);
    if (ec) return std::unexpected(io_error(ec));
  }
  int fd = ::open((vault.root / candidate).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(io_error(errno));
  ::close(fd);
  if (auto r = save_note(vault, candidate, text, std::nullopt); !r) return std::unexpected(std::move(r.error()));
  // The index takes in what was made here and nothing else: a refresh would
  // take in every other change on disk as well, and the owner's next refresh
  // would then not tell it of them (a note open elsewhere changed by another
  // program would never be read again).
  for (std::size_t end = 0; !f->empty() && end != std::string::npos;) {
    end = f->find('/', end);
    std::string folder = f->substr(0, end);
    auto at = std::lower_bound(vault.folders.begin(), vault.folders.end(), folder);
    if (at == vault.folders.end() || *at != folder) vault.folders.insert(at, std::move(folder));
    if (end != std::string::npos) ++end;
  }
  return candidate;
}

Result<void> trash_note(Vault& vault, std::string_view path) {
  auto p = checked_path(vault, path);
  if (!p) return std::unexpected(std::move(p.error()));
  if (p->empty()) return refuse();
  fs::path trash = vault.root / ".trash";
  struct stat st;
  if (::lstat(trash.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return refuse();
  } else if (::mkdir(trash.c_str(), 0777) != 0 && errno != EEXIST) {
    return std::unexpected(io_error(errno));
  }
  std::string name = p->substr(p->rfind('/') == std::string::npos ? 0 : p->rfind('/') + 1);
  fs::path target = trash / name;
  for (std::uint64_t n = 1;; ++n) {
    if (!entry_exists(target)) {
      int err = move_no_replace(vault.root / *p, target);
      if (err == 0) break;
      // EEXIST: something took the name between the test and the move.
      if (err != EEXIST) return std::unexpected(io_error(err).context(fmt::format("moving {} to the trash", path)));
    }
    target = trash / fmt::format("{} {}", n, name);
  }
  if (auto r = refresh_vault(vault); !r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace vault
