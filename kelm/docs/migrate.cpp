/*
 * Moves documents between a flat store, which keeps a text and a record named by id, and a vault,
 * which keeps the text as a note with front matter and the record in .kelm. Migrate goes in, Undo
 * comes back, and Relayout brings the notes of an older vault into the folders of layout 2.
 * Migrate and Relayout first choose the paths, then write a record of the moves, then move; Undo
 * reads the records Migrate wrote. When Migrate or Relayout stops among the moves, it corrects the
 * index for what has moved, so that a later run can go on.
 */
#include "kelm/docs/migrate.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <map>
#include <set>

#include <fmt/format.h>

#include "kelm/base/paths.hpp"
#include "kelm/docs/frontmatter.hpp"
#include "kelm/docs/text.hpp"

namespace kelm::docs {

// What the migration needs of a store beyond its public operations.
struct Migration {
  static std::mutex& mu(Store& s) { return s.mu_; }
  static std::vector<Meta> listLocked(Store& s) { return s.listLocked(); }
  // Needs a layout in vault_: a store that is not in vault mode has to go through useIndex first.
  static VaultLayout& layout(Store& s) { return static_cast<VaultLayout&>(*s.vault_); }
  // Replaces the layout object, so a reference taken from layout before this call is no longer
  // valid.
  static void useIndex(Store& s, VaultIndex idx) { s.vault_ = std::make_unique<VaultLayout>(s, std::move(idx)); }
};

namespace {

// flatTextError words this limit as 1 MB, so the two change together.
constexpr std::size_t kMigrateMaxText = 1048576;
constexpr std::size_t kMaxRecord = 67108864;

// to is relative to the vault. from is a full path in the flat store when Migrate fills it, but
// relative to the vault when Relayout does.
struct Move {
  std::string id, from, to;
};

// Older documents claim their names first, so a number added for a clash goes to the younger one.
// The id breaks ties, which gives a repeated run the same order.
void oldestFirst(std::vector<Meta>& docs) {
  std::sort(docs.begin(), docs.end(), [](const Meta& a, const Meta& b) {
    return a.createdAt != b.createdAt ? a.createdAt < b.createdAt : a.id < b.id;
  });
}

// at counts milliseconds: 61234 is second 61 and ends in ".234". The padded fields have fixed
// widths, so names of one kind sort by the local time they show, which Undo relies on.
std::string stamp(int64_t at) {
  std::time_t t = std::time_t(at / 1000);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return fmt::format("{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}.{:03d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, int(at % 1000));
}

// The record's path, written before anything moves.
Result<std::string> writeRecord(const std::string& vault, const char* kind, int64_t at, const std::string& from,
                                const std::vector<Move>& moves, bool folders) {
  Json j = Json::object();
  j["at"] = at;
  j["from"] = from;
  j["to"] = vault;
  j["moves"] = Json::array();
  for (const auto& m : moves) j["moves"].push_back(Json{{"id", m.id}, {"from", m.from}, {"to", m.to}});
  if (folders) j["folders"] = true;
  std::string path = vault + "/.kelm/" + kind + "-" + stamp(at) + ".json";
  // With the replace handler, bytes that are not valid UTF-8 become replacement characters; the
  // default handler would throw.
  if (auto r = writeFile(path, j.dump(2, ' ', false, Json::error_handler_t::replace)); !r) return fail(r.error());
  return path;
}

// lstat does not follow links, so a link whose target is gone still counts as existing.
bool migrateExists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// "a/b/n.md" gives "a/b", and "n.md" gives the empty top folder, which ends the climb in
// countVault.
std::string migrateParentOf(const std::string& rel) {
  std::size_t slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

// "Name (12)": a space, digits in brackets at the end.
bool numberedName(std::string_view n) {
  if (!n.ends_with(')')) return false;
  std::size_t open = n.rfind(" (");
  // "Plan (12)" has 9 bytes and open = 4, so the digits are the 2 bytes from 6 on. "Plan ()" has 7
  // bytes, and 4 + 3 > 6 turns it down for having no digits.
  if (open == std::string_view::npos || open + 3 > n.size() - 1) return false;
  std::string_view digits = n.substr(open + 2, n.size() - open - 3);
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One number goes at most: "Plan (2) (3)" becomes "Plan (2)".
std::string cutNumber(std::string n) {
  if (!numberedName(n)) return n;
  return n.substr(0, n.rfind(" ("));
}

// A flat text the run cannot take: named with what to do about it.
Error flatTextError(const std::string& path, const Error& e) {
  // lstat looks at the name itself, so a link is reported as a link and not as the file behind it.
  // If no case below fits, the error goes back unchanged.
  struct stat st {};
  bool there = ::lstat(path.c_str(), &st) == 0;
  std::string what;
  if (there && S_ISLNK(st.st_mode)) what = "is a link";
  else if (there && !S_ISREG(st.st_mode)) what = "is not a regular file";
  else if (e.is(ErrTooLarge())) what = "is larger than 1 MB";
  else return e;
  return Error(fmt::format("{} {}: move or remove it, then run kelm doc migrate again", path, what));
}

void count(const std::string& vault, const VaultIndex& idx, MigrateReport& out) {
  std::tie(out.dirs, out.numbered) = countVault(vault, idx);
}

}  // namespace

Json ToJSON(const MigrateReport& r) {
  Json j = Json::object();
  j["root"] = r.root;
  j["moved"] = r.moved;
  j["dirs"] = r.dirs;
  j["numbered"] = r.numbered;
  if (!r.record.empty()) j["record"] = r.record;
  if (!r.missing.empty()) j["missing"] = r.missing;
  return j;
}

const Error& ErrNotInVault() {
  static const Error e = Error::sentinel(ErrorKind::NotFound, "the documents are not in the vault (kelm doc migrate)");
  return e;
}

// Works from the index alone and does not look at the disk. Each note adds all the folders above
// it to a set, so a shared folder counts once: "a/b/x (2).md" and "a/y.md" give 2 folders and 1
// numbered name.
std::pair<int64_t, int64_t> countVault(const std::string&, const VaultIndex& idx) {
  std::set<std::string> folders;
  int64_t numbered = 0;
  for (const auto& [id, p] : idx.docs) {
    for (std::string f = migrateParentOf(p); !f.empty(); f = migrateParentOf(f)) folders.insert(f);
    std::string name = base_name(p);
    if (name.ends_with(".md")) name.resize(name.size() - 3);
    if (numberedName(name)) ++numbered;
  }
  for (const auto& f : folders)
    if (numberedName(base_name(f))) ++numbered;
  return {int64_t(folders.size()), numbered};
}

// Case, the ".md" ending and a number at the end of name make no difference: "Plan (2).md" is the
// same note as "plan". A number in wanted is not cut, since it belongs to the name asked for.
bool sameNote(const std::string& name, const std::string& wanted) {
  auto cut = [](std::string s) {
    s = text::lower(s);
    if (s.ends_with(".md")) s.resize(s.size() - 3);
    return s;
  };
  return cutNumber(cut(name)) == cut(wanted);
}

// Each document passes through three steps: its note is written, its record is renamed into .kelm,
// and its flat text is removed. A failure before the rename succeeds leaves the flat copy whole.
// rename cannot cross file systems, so flat and vault must lie on the same one.
Result<> Migrate(const std::string& flat, const std::string& vault, int64_t at, MigrateReport& out) {
  out = MigrateReport{};
  out.root = vault;
  Store flatStore(flat);
  auto docs = flatStore.List();
  oldestFirst(docs);
  if (auto r = make_dirs(vault + "/.kelm", 0700); !r) return r;
  auto vs = Store::Open(vault);
  bool hadIndex = vs->vaultMode();
  // The new index lives in memory at first; hadIndex remembers that the vault has none on disk
  // yet.
  if (!hadIndex) Migration::useIndex(*vs, VaultIndex::fresh());
  VaultLayout& v = Migration::layout(*vs);
  std::lock_guard lk(Migration::mu(*vs));
  bool folders = migrateExists(flat + "/folders.json");
  // With nothing to move, a new vault still gets its index, and no record is written.
  if (docs.empty() && !folders) {
    if (!hadIndex)
      if (auto r = v.index().save(vault); !r) return r;
    (void)make_dirs(vault + "/critic", 0700);
    count(vault, v.index(), out);
    return {};
  }

  // An earlier kelm left hard links to the flat texts in the vault; they go
  // before the notes are written, or the notes would be there twice.
  std::set<std::pair<dev_t, ino_t>> flatFiles;
  for (const auto& m : docs) {
    std::string p = flat + "/" + m.id + ".md";
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return fail(Error::sys(errno, "stat " + p));
    // Device and inode together identify a file whatever its name, which is how another link to
    // the same text is recognised below.
    flatFiles.insert({st.st_dev, st.st_ino});
  }
  auto files = walkVault(vault, [](const std::string&, const std::string& name) { return !name.starts_with('.'); });
  for (const auto& rel : files) {
    if (!rel.ends_with(".md")) continue;
    std::string full = vault + "/" + rel;
    struct stat st {};
    // This removes a name in the vault; the text lives on under its name in the flat store.
    if (::lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && flatFiles.contains({st.st_dev, st.st_ino})) {
      ::unlink(full.c_str());
      pruneDirs(vault, dir_name(full));
    }
  }

  // Copied before placeLocked claims any names, so that stopped can build an index without the
  // documents that did not move.
  VaultIndex before = v.index();
  std::vector<Move> moves;
  for (const auto& m : docs) {
    auto to = v.placeLocked(m);
    if (!to) return fail(to.error());
    moves.push_back({m.id, flat + "/" + m.id + ".md", *to});
  }
  auto record = writeRecord(vault, "migration", at, flat, moves, folders);
  if (!record) return fail(record.error());
  out.record = *record;

  // A run that stops part way leaves the notes it moved in the index, which
  // then claims only their names, so that the next run goes on where this
  // one stopped under the same names.
  auto stopped = [&](Error e) -> Result<> {
    // out.moved grows by one at the end of each finished pass of the loop below, so the first
    // moved entries of docs and moves are the finished ones.
    std::size_t moved = std::size_t(out.moved);
    std::set<std::string> placed;
    for (std::size_t i = 0; i < moved; ++i) placed.insert(moves[i].to);
    // The finished notes are already on disk and would block their own names, so they do not count
    // as taken here.
    Taken taken = [&](const std::string& rel) { return !placed.contains(rel) && v.vaultTaken(rel); };
    for (std::size_t i = 0; i < moved; ++i) {
      std::string folder = before.folderFor(v.dirTaken(), docs[i]);
      (void)before.claim(folder, noteName(docs[i]), ".md", taken);
      before.docs[docs[i].id] = moves[i].to;
      before.handed(migrateParentOf(moves[i].to), base_name(moves[i].to));
    }
    // If nothing moved, the index on disk is left alone.
    if (moved > 0) (void)before.save(vault);
    v.setIndex(std::move(before));
    return fail(std::move(e));
  };
  for (std::size_t i = 0; i < docs.size(); ++i) {
    const Meta& m = docs[i];
    auto text = readRegular(moves[i].from, kMigrateMaxText);
    if (!text) return stopped(flatTextError(moves[i].from, text.error()));
    std::string note = vault + "/" + moves[i].to;
    if (auto r = writeFile(note, withFrontmatter(*text, m)); !r) return stopped(r.error());
    std::string meta = flat + "/" + m.id + ".json";
    if (::rename(meta.c_str(), (vault + "/.kelm/" + m.id + ".json").c_str()) != 0) {
      // Kept aside because unlink may change errno. The note goes again, so the document is not
      // left in both places.
      int e = errno;
      ::unlink(note.c_str());
      return stopped(Error::sys(e, "rename " + meta));
    }
    ::unlink(moves[i].from.c_str());
    ++out.moved;
  }
  // The folder list goes after the documents; if this fails, stopped keeps all of them as moved.
  if (folders)
    if (::rename((flat + "/folders.json").c_str(), (vault + "/.kelm/folders.json").c_str()) != 0)
      return stopped(Error::sys(errno, "rename " + flat + "/folders.json"));
  if (auto r = v.index().save(vault); !r) return r;
  (void)make_dirs(vault + "/critic", 0700);
  count(vault, v.index(), out);
  return {};
}

// Plans in two passes: notes already in the right folder keep their paths, then the others claim
// names around them. The new index is put in place before the files move, and a failed step sets
// the paths of the remaining notes back.
Result<> Relayout(const std::string& vault, int64_t at, MigrateReport& out) {
  out = MigrateReport{};
  out.root = vault;
  auto vs = Store::Open(vault);
  if (!vs->vaultMode()) return fail(ErrNotInVault());
  VaultLayout& v = Migration::layout(*vs);
  std::lock_guard lk(Migration::mu(*vs));
  // The layout is already current, so the run only counts. This makes a second call harmless to
  // the notes.
  if (v.index().layout >= 2) {
    count(vault, v.index(), out);
    return {};
  }
  auto docs = Migration::listLocked(*vs);
  oldestFirst(docs);
  struct Here {
    Meta m;
    std::string path;
  };
  std::vector<Here> present;
  for (const auto& m : docs) {
    // A document without a file does not stop the others; it is reported by an error at the end.
    if (!v.fileLocked(m.id)) out.missing.push_back(m.id);
    else present.push_back({m, v.index().docs[m.id]});
  }

  const VaultIndex& old = v.index();
  VaultIndex next;
  next.layout = 2;
  // Keys of deeper folders are dropped: "a" stays, "a/b" goes. In names one more level is kept, so
  // "a/b" stays there and "a/b/c" goes.
  for (const auto& [k, inner] : old.dirs)
    if (k.find('/') == std::string::npos) next.dirs[k] = inner;
  for (const auto& [k, inner] : old.names)
    if (std::count(k.begin(), k.end(), '/') <= 1) next.names[k] = inner;
  // Reserved because the run makes a folder of this name at the top of the vault, and a note's
  // folder must not claim it.
  next.names[""].try_emplace("critic", 1);

  std::vector<const Here*> later;
  for (const auto& h : present) {
    std::string wanted = next.folderFor(v.dirTaken(), h.m);
    if (migrateParentOf(h.path) == wanted) {
      next.docs[h.m.id] = h.path;
      // Entered before any other note claims a name, so a note moving in cannot be given the name
      // of one that stays.
      next.names[wanted].try_emplace(text::lower(base_name(h.path)), 1);
    } else {
      // The pointer stays good because present does not grow after the loop above.
      later.push_back(&h);
    }
  }
  std::vector<Move> moves;
  for (const Here* h : later) {
    std::string wanted = next.folderFor(v.dirTaken(), h->m);
    std::string want = noteName(h->m), now = base_name(h->path);
    // A name the person gave the note is kept; kelm's own loses its number when it can.
    std::string name = next.claim(wanted, sameNote(now, want) ? want : now, ".md", v.taken());
    std::string to = wanted.empty() ? name : wanted + "/" + name;
    moves.push_back({h->m.id, h->path, to});
    next.docs[h->m.id] = to;
  }
  auto record = writeRecord(vault, "relayout", at, vault, moves, false);
  if (!record) return fail(record.error());
  out.record = *record;
  // old refers to the index replaced here, so it must not be read for the old layout after this,
  // and next has been moved from.
  v.setIndex(std::move(next));

  for (std::size_t i = 0; i < moves.size(); ++i) {
    const Move& mv = moves[i];
    std::string from = vault + "/" + mv.from, to = vault + "/" + mv.to;
    Result<> step = make_dirs(dir_name(to), 0700);
    // rename would replace an existing file without a word, so the place is checked first.
    if (step && migrateExists(to)) step = fail(mv.to + " is in the way");
    if (step && ::rename(from.c_str(), to.c_str()) != 0) step = fail(Error::sys(errno, "rename " + mv.from));
    if (!step) {
      // What did not move keeps its old path, under the old layout, so the
      // relayout can run again.
      for (std::size_t j = i; j < moves.size(); ++j) v.index().docs[moves[j].id] = moves[j].from;
      // A layout below 2 gets the next run past the early return at the top.
      v.index().layout = 1;
      (void)v.index().save(vault);
      return step;
    }
    pruneDirs(vault, dir_name(from));
    ++out.moved;
  }
  (void)make_dirs(vault + "/critic", 0700);
  if (auto r = v.index().save(vault); !r) return r;
  count(vault, v.index(), out);
  // The moves are done and saved by now; the error only tells the caller that out.missing has
  // entries.
  if (!out.missing.empty())
    return fail(fmt::format("{} documents had no file in the vault; the rest were moved", out.missing.size()));
  return {};
}

// Takes the documents out of the vault one at a time. The index file goes and the records are
// marked as undone only after the rest has succeeded, so a run that ends early leaves them for the
// next one.
Result<> Undo(const std::string& flat, const std::string& vault, MigrateReport& out) {
  out = MigrateReport{};
  out.root = vault;
  auto vs = Store::Open(vault);
  std::vector<std::string> records;
  std::map<std::string, std::string> fromOf;
  if (DIR* d = ::opendir((vault + "/.kelm").c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      // A record that was undone ends in ".json" as well, so it has to be excluded by its longer
      // ending.
      if (name.starts_with("migration-") && name.ends_with(".json") && !name.ends_with(".undone.json"))
        records.push_back(vault + "/.kelm/" + name);
    }
    ::closedir(d);
  }
  // Names sort by their time stamps, so a later record's path for the same id replaces an earlier
  // one in fromOf.
  std::sort(records.begin(), records.end());
  // The filter also collects the paths. A record that cannot be read or has no list of moves is
  // dropped from records, so it keeps its name at the end.
  std::erase_if(records, [&](const std::string& p) {
    auto bytes = readRegular(p, kMaxRecord);
    if (!bytes) return true;
    // With exceptions off, a broken text gives a discarded value, which is no object and fails the
    // next check.
    Json j = Json::parse(*bytes, nullptr, false);
    if (!j.is_object() || !j.contains("moves") || !j["moves"].is_array()) return true;
    for (const auto& mv : j["moves"])
      if (mv.is_object() && mv.value("id", Json()).is_string() && mv.value("from", Json()).is_string())
        fromOf[mv["id"].get<std::string>()] = mv["from"].get<std::string>();
    return false;
  });
  if (!vs->vaultMode()) {
    if (fromOf.empty()) return fail(ErrNotInVault());
    // The index is gone but the notes are not: the rescan finds them by id.
    Migration::useIndex(*vs, VaultIndex::fresh());
  }
  if (auto r = make_dirs(flat, 0700); !r) return r;
  VaultLayout& v = Migration::layout(*vs);
  std::lock_guard lk(Migration::mu(*vs));
  // Cleaned once, so that the folder comparison below works on one spelling of the path.
  std::string flatDir = clean_path(flat);
  for (const auto& m : Migration::listLocked(*vs)) {
    std::string meta = vault + "/.kelm/" + m.id + ".json";
    if (m.source == "vault") {
      // A note the person made stays theirs; only kelm's record of it goes.
      ::unlink(meta.c_str());
      v.index().docs.erase(m.id);
      continue;
    }
    auto note = v.fileLocked(m.id);
    if (!note) {
      out.missing.push_back(m.id);
      continue;
    }
    // A record's path is only trusted where it names this flat store's own file.
    std::string target = flatDir + "/" + m.id + ".md";
    // A recorded path with another file name or another folder is ignored, and the path built from
    // flatDir and the id stands.
    if (auto f = fromOf.find(m.id); f != fromOf.end() && base_name(f->second) == m.id + ".md" &&
                                    dir_name(f->second) == flatDir)
      target = f->second;
    // Migrate put front matter into the note, and the flat text goes back without it.
    if (auto r = writeFile(target, stripFrontmatter(note->bytes).text); !r) return r;
    // The 3 bytes of ".md" are cut, so "x.md" gives "x.json" beside the text.
    std::string metaTo = target.substr(0, target.size() - 3) + ".json";
    if (::rename(meta.c_str(), metaTo.c_str()) != 0) {
      // As in Migrate, errno is saved before unlink, and the half-made copy is removed while the
      // note still stands.
      int e = errno;
      ::unlink(target.c_str());
      return fail(Error::sys(e, "rename " + meta));
    }
    ::unlink(note->full.c_str());
    pruneDirs(vault, dir_name(note->full));
    v.index().docs.erase(m.id);
    ++out.moved;
  }
  if (migrateExists(vault + "/.kelm/folders.json"))
    if (::rename((vault + "/.kelm/folders.json").c_str(), (flat + "/folders.json").c_str()) != 0)
      return fail(Error::sys(errno, "rename " + vault + "/.kelm/folders.json"));
  // With documents left behind the vault stays one: its index is saved without those that moved,
  // and the records keep their names for another run.
  if (!out.missing.empty()) {
    (void)v.index().save(vault);
    return fail(fmt::format("{} documents had no file in the vault; they are left there", out.missing.size()));
  }
  // ENOENT is no error, because the index may have been made in memory above and have no file.
  if (::unlink((vault + "/.kelm/index.json").c_str()) != 0 && errno != ENOENT)
    return fail(Error::sys(errno, "remove " + vault + "/.kelm/index.json"));
  for (const auto& r : records) {
    // The 5 bytes of ".json" are replaced, so "migration-x.json" becomes
    // "migration-x.undone.json", which the search at the top passes over.
    std::string undone = r.substr(0, r.size() - 5) + ".undone.json";
    ::rename(r.c_str(), undone.c_str());
  }
  return {};
}

}  // namespace kelm::docs
