/*
 * Keeps two mirrored maps: sources_ holds for each note the notes its links lead to, and incoming_
 * holds for each target the notes and lines that point at it. An update compares the notes and
 * files with those of the last build. A difference rebuilds the lookups and resolves every link;
 * otherwise only notes with another modification time are forgotten and resolved again. The
 * backlinks query reads the maps alone, so it answers as of the last update, and only the snippet
 * helper reads a note's file.
 */
#include "desktop/vault/links.hpp"

#include <algorithm>

#include "desktop/vault/files.hpp"
#include "desktop/vault/md/text.hpp"

namespace vault {

namespace {

LinkWork& thread_work() {
  thread_local LinkWork work;
  return work;
}

const NoteEntry& no_entry() {
  static const NoteEntry none;
  return none;
}

const NoteEntry& entry_in(const NoteEntry& e) { return e; }
const NoteEntry& entry_in(const ScannedNote& n) { return n.entry ? *n.entry : no_entry(); }

// Walks both sides in step, which works because notes_ was filled in the iteration order of the
// notes. Modification times are left out, so an edit that keeps aliases and title does not force a
// rebuild.
template <class Notes>
bool same_notes(const std::vector<LinkIndex::Named>& had, const Notes& notes) {
  if (had.size() != notes.size()) return false;
  auto it = had.begin();
  for (const auto& [path, note] : notes) {
    const NoteEntry& e = entry_in(note);
    if (it->path != path || it->aliases != e.aliases || it->title != e.title) return false;
    ++it;
  }
  return true;
}

}  // namespace

void LinkIndex::forget_note(const std::string& from) {
  auto at = sources_.find(from);
  if (at == sources_.end()) return;
  // The targets name each list that holds this note's lines, so no other target is searched. The
  // row count drops by the lines removed, and a target nobody links to any more goes too.
  for (const std::string& to : at->second.targets) {
    auto in = incoming_.find(to);
    if (in == incoming_.end()) continue;
    auto lines = in->second.from.find(from);
    if (lines == in->second.from.end()) continue;
    in->second.rows -= lines->second.size();
    in->second.from.erase(lines);
    if (in->second.from.empty()) incoming_.erase(in);
  }
  sources_.erase(at);
}

void LinkIndex::resolve_note(const std::string& from, const NoteEntry& entry) {
  Source& s = sources_[from];
  s.mtime = entry.mtime;
  for (const NoteLink& link : entry.links) {
    resolved_++;
    thread_work().resolved++;
    auto to = resolver_->resolve(link, from);
    // A link that leads nowhere or back to the note itself leaves no row.
    if (!to || *to == from) continue;
    Incoming& in = incoming_[*to];
    auto& lines = in.from[from];
    if (lines.empty()) s.targets.push_back(*to);
    if (lines.empty() || lines.back() != link.line) {
      lines.push_back(link.line);
      in.rows++;
    }
  }
}

template <class Notes, class Entry>
void LinkIndex::update_from(const Notes& notes, const std::vector<std::string>& files, Entry entry_of,
                            const std::function<Resolver()>& lookups) {
  bool everything = !resolver_ || files != files_ || !same_notes(notes_, notes);
  if (everything) {
    resolver_.emplace(lookups());
    lookups_made_++;
    thread_work().lookups++;
    notes_.clear();
    notes_.reserve(notes.size());
    for (const auto& [path, note] : notes) notes_.push_back({path, entry_of(note).aliases, entry_of(note).title});
    files_ = files;
    sources_.clear();
    incoming_.clear();
    for (const auto& [path, note] : notes) resolve_note(path, entry_of(note));
    return;
  }
  // The same notes and files: only a note of another time than its links
  // were resolved at has links that may lead elsewhere.
  for (const auto& [path, note] : notes) {
    const NoteEntry& entry = entry_of(note);
    auto s = sources_.find(path);
    if (s != sources_.end() && s->second.mtime == entry.mtime) continue;
    // The old lines must go first, since resolve_note only adds and would count the rows of a
    // target still linked twice.
    forget_note(path);
    resolve_note(path, entry);
  }
}

void LinkIndex::update(const Vault& vault) {
  update_from(vault.notes, vault.files, [](const NoteEntry& e) -> const NoteEntry& { return e; },
              [&] { return Resolver(vault); });
}

void LinkIndex::update(const VaultScan& scan) {
  update_from(scan.notes, scan.files, [](const ScannedNote& n) -> const NoteEntry& { return entry_in(n); },
              [&] { return Resolver(scan); });
}

LinkWork link_work_on_this_thread() { return thread_work(); }

std::optional<std::vector<std::string>> LinkIndex::may_link_to(const Vault& vault, std::string_view path) const {
  if (!resolver_ || vault.files != files_ || !same_notes(notes_, vault.notes)) return std::nullopt;
  // Equal sizes keep the walk below, which steps both maps together, from running off the end of
  // sources_.
  if (sources_.size() != vault.notes.size()) return std::nullopt;
  std::vector<std::string> out{std::string(path)};
  if (auto in = incoming_.find(std::string(path)); in != incoming_.end())
    for (const auto& [from, lines] : in->second.from) out.push_back(from);
  // Every note has its source, in the same order.
  auto s = sources_.begin();
  for (const auto& [from, entry] : vault.notes) {
    if (s->first != from) return std::nullopt;
    if (s->second.mtime != entry.mtime) out.push_back(from);
    ++s;
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  // The given path was put in unasked, so it is taken out here when the vault holds no such note.
  std::erase_if(out, [&](const std::string& p) { return !vault.notes.contains(p); });
  return out;
}

LinkIndex::Backlinks LinkIndex::backlinks(std::string_view path, std::size_t limit) const {
  Backlinks out;
  auto in = incoming_.find(std::string(path));
  if (in == incoming_.end()) return out;
  out.total = in->second.rows;
  for (const auto& [from, lines] : in->second.from)
    for (std::size_t l : lines) {
      if (out.rows.size() >= limit) return out;
      out.rows.push_back({from, "", l});
    }
  return out;
}

std::string backlink_snippet(const Vault& vault, std::string_view from, std::size_t line) {
  auto text = internal::read_regular_file(vault.root / from);
  if (!text) return "";
  auto split = md::text::lines(*text);
  return line < split.size() ? std::string(md::text::trim(split[line])) : "";
}

}  // namespace vault
