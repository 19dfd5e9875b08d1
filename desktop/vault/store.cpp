/*
 * Keeps the in-memory index of a vault (notes, other files, folders) in step with the disk, and
 * makes the changes on disk that the index must follow. refresh_vault walks the disk and updates a
 * Vault directly, while scan_vault builds a VaultScan that apply_scan or apply_scan_changes brings
 * into a Vault later. Both ways reuse a note's entry while its path and time stay the same.
 * Saving, creating and trashing check the path, act on the disk, and then update only the index
 * entries concerned; trashing falls back on a full refresh.
 */
#include "desktop/vault/store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "desktop/vault/files.hpp"
#include "desktop/vault/md/text.hpp"
#include "desktop/vault/search.hpp"
#include "desktop/vault/walk.hpp"
#include "desktop/vault/watch.hpp"

namespace vault {

namespace fs = std::filesystem;
using namespace internal;

namespace {

std::unexpected<Error> refuse() { return std::unexpected(message_error(kNotInVault)); }

struct Candidate {
  std::string path;
  std::optional<FileTime> time;
};

}  // namespace

// stat follows links, so a root that is a link to a folder is accepted. The refresh fills the
// index from empty, and if it fails no vault is returned.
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

// The walk's notes with their times, in `order`.
std::vector<Candidate> candidates(const Walk& walk, const std::vector<std::uint32_t>& order) {
  std::vector<Candidate> out;
  out.reserve(order.size());
  for (std::uint32_t i : order) out.push_back({std::string(walk.notes[i]), walk.times[i]});
  return out;
}

// What the walk found, held against `last`: `last` itself when nothing
// differs; none once `stop` is set.
std::shared_ptr<const VaultScan> scan_walked(const fs::path& root, Walk&& walk, std::shared_ptr<const VaultScan> last,
                                             bool texts, const std::atomic<bool>* stop) {
  // Stands in for a missing last scan: lookups in it find nothing, so every note counts as
  // changed.
  static const VaultScan none;
  const VaultScan& was = last ? *last : none;
  // A last scan without texts cannot answer a request for them, even when the disk is unchanged.
  // One that has them serves either request.
  bool texts_there = !texts || was.texts;
  // Listed as the walk that found `last` listed, entry for entry: what it
  // found, with nothing to sort.
  if (last && texts_there) {
    std::shared_ptr<const Walk> before = was.walked.load();
    if (before && *before == walk) return last;
  }
  std::vector<std::uint32_t> by_path = walk.notes.sorted(false);
  // The disk as it was, and every text there that was asked for: nothing to read.
  auto same_notes = [&] {
    // Steps through the listing and the old map together. The sizes are compared first, so `it`
    // cannot run past the end.
    if (walk.notes.size() != was.notes.size()) return false;
    auto it = was.notes.begin();
    for (std::uint32_t i : by_path) {
      if (it->first != walk.notes[i] || it->second.mtime != walk.times[i]) return false;
      ++it;
    }
    return true;
  };
  if (last && texts_there && same_notes() && walk.folders.sorted_equals(was.folders) &&
      walk.files.sorted_equals(was.files)) {
    // Reached when the content is equal but the listing was not. Keeping this walk lets the next
    // scan that lists the same way return early, without sorting.
    was.walked.store(std::make_shared<const Walk>(std::move(walk)));
    return last;
  }
  std::vector<Candidate> notes = candidates(walk, by_path);
  auto scan = std::make_shared<VaultScan>();
  scan->folders = walk.folders.strings(walk.folders.sorted(true));
  scan->files = walk.files.strings(walk.files.sorted(true));
  scan->texts = texts;
  // Without a last scan the lists count as changed even if empty, so apply_scan_changes copies
  // them.
  scan->lists_changed = !last || scan->folders != was.folders || scan->files != was.files;
  for (Candidate& c : notes) {
    // Looked at before each note, as reading them takes the time. The half-built scan is dropped.
    if (stop && stop->load(std::memory_order_relaxed)) return nullptr;
    auto old = was.notes.find(c.path);
    bool same = old != was.notes.end() && old->second.mtime == c.time;
    if (!same) scan->changed.push_back(c.path);
    // An unchanged note shares its entry and text with the last scan through their pointers.
    ScannedNote note = same ? old->second : ScannedNote{c.time, nullptr, nullptr};
    // Read when the time differs, or when a text is wanted and missing. So a scan with texts after
    // one without reads the unchanged notes too, yet keeps their entries and leaves them out of
    // `changed`. A note that cannot be read counts as empty and does not fail the scan.
    if (!same || (texts && !note.text)) {
      auto read = read_regular_file(root / c.path);
      std::string text = read ? std::move(*read) : std::string();
      scan->reads++;
      if (!same || !note.entry) note.entry = std::make_shared<const NoteEntry>(build_note_entry(c.path, c.time, text));
      // The entry has to be built first: search_text takes the text over and needs the entry's
      // tags.
      note.text = texts ? search_text(c.path, std::move(text), note.entry->tags) : nullptr;
    }
    scan->notes.emplace_hint(scan->notes.end(), std::move(c.path), std::move(note));
  }
  // A note moved on disk appears here under its old path and in `changed` under its new one.
  for (const auto& [path, note] : was.notes)
    if (!scan->notes.contains(path)) scan->removed.push_back(path);
  scan->walked.store(std::make_shared<const Walk>(std::move(walk)));
  return std::shared_ptr<const VaultScan>(std::move(scan));
}

}  // namespace

ThreadIo io_on_this_thread() { return thread_io(); }

void fail_next_listing_on_this_thread(std::string rel) { fail_next_listing(std::move(rel)); }

// Makes a scan from the index alone, without reading the disk. Given to scan_vault as `last`, it
// spares reading notes whose times still match. The entries are copied, so later changes to the
// vault do not reach it.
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
                                                    bool texts, ChangeWatch* watch, const std::atomic<bool>* stop) {
  // The watch can spare the whole walk, but only if there is a last scan to return and it has the
  // texts asked for.
  if (watch && last && watch->unchanged_since(*last) && (!texts || last->texts)) return last;
  auto stopped = [&] { return stop && stop->load(std::memory_order_relaxed); };
  auto walked = walk_vault(root, 2, stop);
  // Tested before the walk's own error, so a stopped scan reports "stopped" whatever the walk
  // returned.
  if (stopped()) return std::unexpected(message_error("stopped"));
  if (!walked) return std::unexpected(std::move(walked.error()));
  // Taken now because the walk is moved away on the next line.
  bool walk_again = walked->reachable_elsewhere || walked->incomplete;
  auto scan = scan_walked(root, std::move(*walked), std::move(last), texts, stop);
  if (!scan) return std::unexpected(message_error("stopped"));
  // Told only of finished scans; a failed or stopped one returns earlier.
  if (watch) watch->walked(scan, walk_again);
  return scan;
}

// Applies only the differences the scan lists, so the vault must stand where that scan's `last`
// stood. apply_scan compares every note and has no such condition.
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
  // Equal counts do not prove equal notes. If a.md was replaced by b.md, both sides count one, and
  // the loop below sets `changed` when it finds no old entry for b.md.
  bool changed =
      !(scan.folders == vault.folders && scan.files == vault.files && scan.notes.size() == vault.notes.size());
  std::map<std::string, NoteEntry> notes;
  for (const auto& [path, note] : scan.notes) {
    // extract takes the map node out whole, so an unchanged entry moves to the new map without
    // being copied.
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

// Returns whether the disk differed from the index. A failed walk returns before the index is
// touched, while a note that cannot be read is indexed as empty.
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

// Reads the disk, not the index. The time returned with the text can be passed to save_note as
// `expected`.
Result<NoteText> read_note(const Vault& vault, std::string_view path) {
  auto p = checked_path(vault, path);
  if (!p) return std::unexpected(std::move(p.error()));
  fs::path file = vault.root / *p;
  auto text = read_regular_file(file);
  if (!text) return std::unexpected(std::move(text.error()).context(fmt::format("reading {}", path)));
  return NoteText{std::move(*text), file_time(file)};
}

// Writes a temporary file and renames it over the note, so a reader finds either the old text or
// the new one, never a part. With `expected`, a file that now has another time is a conflict;
// without it, the file is replaced whatever its time.
Result<std::optional<FileTime>> save_note(Vault& vault, std::string_view path, std::string_view text,
                                          std::optional<FileTime> expected) {
  auto p = checked_path(vault, path);
  if (!p) return std::unexpected(std::move(p.error()));
  // An empty path would name the vault's root itself.
  if (p->empty()) return refuse();
  fs::path file = vault.root / *p;
  auto at = write_target(vault, file);
  if (!at) return std::unexpected(std::move(at.error()));
  if (expected) {
    struct stat st;
    // A file that is gone is no conflict: the save goes on and creates it.
    if (::stat(file.c_str(), &st) == 0) {
      auto now = time_of(st);
      if (now && *now != *expected) return std::unexpected(conflict_error());
    }
  }
  auto writing = [&](Error e) { return std::unexpected(std::move(e).context(fmt::format("writing {}", path))); };
  // Lies in the target's own folder, because rename works only within one file system. Idea.md is
  // written as .Idea.md.tmp.
  fs::path temp = at->parent_path() / fmt::format(".{}.tmp", at->filename().string());
  struct stat note;
  bool existed = ::stat(at->c_str(), &note) == 0;
  mode_t mode = existed ? (note.st_mode & 07777) : 0666;
  // A stale entry of the temporary name, a planted link included, goes
  // first, so the exclusive create below writes a file of our own.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return writing(io_error(errno));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return writing(io_error(errno));
  // Takes the error as an argument because close and unlink may overwrite errno.
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return writing(io_error(err));
  };
  // open cuts the mode by the umask, so the old bits are set again: under umask 022 a note of mode
  // 0664 would otherwise become 0644.
  if (existed && ::fchmod(fd, mode) != 0) return fail(errno);
  // write may take fewer bytes than asked: if it takes 4 of 10, the next round starts at byte 4
  // with 6 left. An empty text skips the loop and leaves an empty file.
  for (std::size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // The bytes must reach the disk before the rename; otherwise a crash could leave the note's name
  // on an empty or cut file.
  if (::fsync(fd) != 0) return fail(errno);
  // close can still report a failed write. `fail` is not used here, as it would close the
  // descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return writing(io_error(err));
  }
  if (::rename(temp.c_str(), at->c_str()) != 0) return writing(io_error(errno));
  std::optional<FileTime> now = file_time(file);
  // Built from the text just written, without reading it back. The entry carries the new file's
  // time, so the next refresh finds it unchanged.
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
  // Numbers follow the title until a name is free: with Idea.md taken, "Idea 1.md" is tried, then
  // "Idea 2.md".
  for (std::uint64_t n = 1; entry_exists(vault.root / candidate); ++n) candidate = named(fmt::format("{} {}", t, n));
  if (!f->empty()) {
    std::error_code ec;
    fs::create_directories(vault.root / *f, ec);
    if (ec) return std::unexpected(io_error(ec));
  }
  // Claims the name with an empty file. O_EXCL fails if something took it since the loop, whereas
  // the rename in save_note would replace that file.
  int fd = ::open((vault.root / candidate).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(io_error(errno));
  ::close(fd);
  if (auto r = save_note(vault, candidate, text, std::nullopt); !r) return std::unexpected(std::move(r.error()));
  // The index takes in what was made here and nothing else: a refresh would
  // take in every other change on disk as well, and the owner's next refresh
  // would then not tell it of them (a note open elsewhere changed by another
  // program would never be read again).
  take_in_folders(vault, *f);
  return candidate;
}

// Adds the folder and every folder above it, keeping the list sorted and without duplicates. For
// a/b/c it adds a, a/b and a/b/c; at the last part `end` is npos and substr takes the whole path.
void internal::take_in_folders(Vault& vault, std::string_view folder) {
  for (std::size_t end = 0; !folder.empty() && end != std::string::npos;) {
    end = folder.find('/', end);
    std::string above(folder.substr(0, end));
    auto at = std::lower_bound(vault.folders.begin(), vault.folders.end(), above);
    if (at == vault.folders.end() || *at != above) vault.folders.insert(at, std::move(above));
    if (end != std::string::npos) ++end;
  }
}

// Brings the index in line with a move already made on disk; no `to` means the entry left the
// vault. Returns false, with the index untouched, when `from` is neither a note nor a file in it
// or nothing is listed at `to`. The caller then has to refresh, as trash_note does.
bool internal::index_move(Vault& vault, const std::string& from, std::optional<std::string_view> to) {
  auto note = vault.notes.find(from);
  auto file = std::lower_bound(vault.files.begin(), vault.files.end(), from);
  bool was_file = file != vault.files.end() && *file == from;
  if (note == vault.notes.end() && !was_file) return false;
  std::optional<Listed> listed;
  if (to) {
    // A hidden name on the way is one the walk passes over: the move takes
    // the entry out of the vault as the trash does.
    // The folders before it the walk still lists.
    std::optional<std::size_t> hidden;
    // Tests the first character of each part of the path. For a/.b/c.md, `at` is 0, then 2, where
    // the dot is found; the folders before it are then "a".
    for (std::size_t at = 0; at < to->size() && !hidden; at = std::min(to->find('/', at), to->size()) + 1)
      if ((*to)[at] == '.') hidden = at;
    if (!hidden && !(listed = listed_at(vault.root, *to))) return false;
    if (hidden && *hidden > 1) take_in_folders(vault, to->substr(0, *hidden - 1));
  }
  // The iterators found at the top still hold, since take_in_folders changes only the folder list.
  if (note != vault.notes.end()) vault.notes.erase(note);
  else vault.files.erase(file);
  if (!listed) return true;
  std::string path(*to);
  if (std::size_t slash = path.rfind('/'); slash != std::string::npos) take_in_folders(vault, std::string_view(path).substr(0, slash));
  // Filed by what it is at its new path, whatever it was before, so a move can turn a file into a
  // note or back.
  if (listed->note) {
    auto text = read_regular_file(vault.root / path);
    NoteEntry entry = build_note_entry(path, listed->time, text ? *text : std::string());
    vault.notes.insert_or_assign(std::move(path), std::move(entry));
  } else {
    vault.files.insert(std::lower_bound(vault.files.begin(), vault.files.end(), path), path);
  }
  return true;
}

Result<void> trash_note(Vault& vault, std::string_view path) {
  auto p = checked_path(vault, path);
  if (!p) return std::unexpected(std::move(p.error()));
  if (p->empty()) return refuse();
  fs::path trash = vault.root / ".trash";
  struct stat st;
  // lstat does not follow links, so a link named .trash is refused. EEXIST from mkdir is accepted,
  // as another program may have made the folder in between.
  if (::lstat(trash.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return refuse();
  } else if (::mkdir(trash.c_str(), 0777) != 0 && errno != EEXIST) {
    return std::unexpected(io_error(errno));
  }
  // Only the last part of the path is kept: a/b/Idea.md becomes .trash/Idea.md, or "1 Idea.md" if
  // that is taken. The number goes in front, which leaves the extension alone.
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
  // A folder is not an entry in the notes or files, so index_move returns false for it and the
  // refresh drops what it held.
  if (index_move(vault, *p, std::nullopt)) return {};
  if (auto r = refresh_vault(vault); !r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace vault
