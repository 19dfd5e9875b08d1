#include "desktop/vault/store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "desktop/core/files.hpp"
#include "desktop/vault/files.hpp"
#include "desktop/vault/md/text.hpp"
#include "desktop/vault/search.hpp"

namespace vault {

namespace fs = std::filesystem;
using namespace internal;

namespace {

std::unexpected<Error> refuse() { return std::unexpected(message_error(kNotInVault)); }

bool is_note_name(std::string_view name) {
  return name.size() >= 3 && md::text::lower(name.substr(name.size() - 3)) == ".md";
}

std::optional<FileTime> time_of(const struct stat& st) {
  if (st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec > 999'999'999) return std::nullopt;
  return FileTime{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

struct Candidate {
  std::string path;
  std::optional<FileTime> time;
};

struct Walk {
  std::vector<std::string> folders, files;
  std::vector<Candidate> notes;
};

// Lists one folder into the walk; false when it cannot be opened.
bool list_folder(const fs::path& dir, const std::string& rel, Walk& walk, std::vector<std::string>& work) {
  thread_io().listings++;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  int dfd = ::dirfd(d);
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) break;  // the end, or an error that ends this listing
    std::string_view raw = e->d_name;
    if (raw.starts_with('.')) continue;  // ".", "..", and every hidden entry
    std::string name = varlith::core::utf8_lossy(raw);
    std::string path = rel.empty() ? name : rel + "/" + name;
    unsigned char type = e->d_type;
    struct stat own;
    bool have_own = false;
    if (type == DT_UNKNOWN) {
      if (::fstatat(dfd, e->d_name, &own, AT_SYMLINK_NOFOLLOW) != 0) continue;
      have_own = true;
      type = S_ISDIR(own.st_mode) ? DT_DIR : S_ISLNK(own.st_mode) ? DT_LNK : S_ISREG(own.st_mode) ? DT_REG : DT_FIFO;
    }
    if (type == DT_DIR) {
      walk.folders.push_back(path);
      work.push_back(std::move(path));
      continue;
    }
    bool note = is_note_name(name) && (type == DT_REG || type == DT_LNK);
    if (note && type == DT_LNK) {
      // A link is read through, so only one to a regular file (or to nothing,
      // which reads as an unreadable note) is a note.
      struct stat target;
      if (::fstatat(dfd, e->d_name, &target, 0) == 0 && !S_ISREG(target.st_mode)) note = false;
    }
    if (!note) {
      walk.files.push_back(std::move(path));
      continue;
    }
    if (!have_own) have_own = ::fstatat(dfd, e->d_name, &own, AT_SYMLINK_NOFOLLOW) == 0;
    walk.notes.push_back({std::move(path), have_own ? time_of(own) : std::nullopt});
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

// Every folder, other file and note below the root, folders and files in
// byte order; fails only when the root itself cannot be listed.
Result<Walk> walk_vault(const fs::path& root) {
  Walk walk;
  std::vector<std::string> work{""};
  bool first = true;
  while (!work.empty()) {
    std::string rel = std::move(work.back());
    work.pop_back();
    fs::path dir = rel.empty() ? root : root / rel;
    if (!list_folder(dir, rel, walk, work) && first)
      return std::unexpected(io_error(errno).context(fmt::format("reading {}", root.string())));
    first = false;
  }
  std::stable_sort(walk.folders.begin(), walk.folders.end());
  std::stable_sort(walk.files.begin(), walk.files.end());
  return walk;
}

}  // namespace

ThreadIo io_on_this_thread() { return thread_io(); }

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
                                                    bool texts) {
  auto walked = walk_vault(root);
  if (!walked) return std::unexpected(std::move(walked.error()));
  Walk& walk = *walked;
  std::sort(walk.notes.begin(), walk.notes.end(), [](const Candidate& a, const Candidate& b) { return a.path < b.path; });
  static const VaultScan none;
  const VaultScan& was = last ? *last : none;
  // The disk as it was, and every text there that was asked for: nothing to read.
  auto same_notes = [&] {
    if (walk.notes.size() != was.notes.size()) return false;
    auto it = was.notes.begin();
    for (const Candidate& c : walk.notes) {
      if (it->first != c.path || it->second.mtime != c.time) return false;
      ++it;
    }
    return true;
  };
  if (last && walk.folders == was.folders && walk.files == was.files && (!texts || was.texts) && same_notes())
    return last;
  auto scan = std::make_shared<VaultScan>();
  scan->folders = std::move(walk.folders);
  scan->files = std::move(walk.files);
  scan->texts = texts;
  scan->lists_changed = !last || scan->folders != was.folders || scan->files != was.files;
  for (Candidate& c : walk.notes) {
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
  Walk& walk = *walked;
  bool changed = !(walk.folders == vault.folders && walk.files == vault.files && walk.notes.size() == vault.notes.size());
  std::map<std::string, NoteEntry> notes;
  for (Candidate& c : walk.notes) {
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
  vault.files = std::move(walk.files);
  vault.folders = std::move(walk.folders);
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
