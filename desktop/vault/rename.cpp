/*
 * Moves a note or other file inside the vault and rewrites the links that led to it. rename_note
 * first collects the links that resolve to the old path, then moves the file, brings the index up
 * to date, picks the link text and saves each linking note. The order matters, as links can be
 * matched to the old path only while the index still holds it. An error returned after the move
 * does not undo it.
 */
#include "desktop/vault/rename.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "desktop/core/log.hpp"
#include "desktop/vault/files.hpp"
#include "desktop/vault/links.hpp"
#include "desktop/vault/md/text.hpp"
#include "desktop/vault/resolve.hpp"

namespace vault {

namespace fs = std::filesystem;
namespace text = md::text;

namespace {

// The pieces are views into `s`. An empty `s` gives no pieces with `drop_empty` and one empty
// piece without it.
std::vector<std::string_view> pieces(std::string_view s, bool drop_empty) {
  std::vector<std::string_view> out;
  for (;;) {
    std::size_t slash = s.find('/');
    std::string_view p = s.substr(0, slash);
    if (!p.empty() || !drop_empty) out.push_back(p);
    if (slash == std::string_view::npos) break;
    s.remove_prefix(slash + 1);
  }
  return out;
}

// The path from the folder of `from` to `to`.
std::string relative_to(std::string_view from, std::string_view to) {
  // From "projects/Plan.md" to "archive/Plan.md" nothing is shared, so one ".." leaves "projects"
  // and the result is "../archive/Plan.md". From "Home.md" the folder list is empty and the result
  // is "archive/Plan.md".
  std::size_t slash = from.rfind('/');
  auto folder = pieces(slash == std::string_view::npos ? std::string_view() : from.substr(0, slash), true);
  auto target = pieces(to, false);
  std::size_t common = 0;
  while (common < folder.size() && common < target.size() && folder[common] == target[common]) ++common;
  std::string out;
  for (std::size_t i = common; i < folder.size(); ++i) out.append(out.empty() ? ".." : "/..");
  for (std::size_t i = common; i < target.size(); ++i) {
    if (!out.empty()) out.push_back('/');
    out.append(target[i]);
  }
  return out;
}

// A note loses its folder and ".md", while another file keeps its extension: "a/Plan.md" gives
// "Plan", "assets/diagram.png" gives "diagram.png".
std::string name_of(std::string_view path) {
  if (text::lower(path).ends_with(".md")) return note_name(path);
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// lstat compares a symbolic link itself, not what it points to. Inode numbers are unique only
// within a device, so both must agree; a path that cannot be read counts as different.
bool same_file(const fs::path& a, const fs::path& b) {
  struct stat sa, sb;
  return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// The target is matched together with the "]]", "#" or "|" that ends it, so renaming "Plan" leaves
// "[[Plan B]]" alone, and a heading or alias after the target survives.
void rewrite_line(std::string& line, const std::string& target, const std::string& wiki, const std::string& rel) {
  text::replace_all(line, fmt::format("[[{}]]", target), fmt::format("[[{}]]", wiki));
  text::replace_all(line, fmt::format("[[{}#", target), fmt::format("[[{}#", wiki));
  text::replace_all(line, fmt::format("[[{}|", target), fmt::format("[[{}|", wiki));
  // Markdown links are collected only when their path ends in ".md", so other targets need no
  // second form.
  if (!text::lower(target).ends_with(".md")) return;
  std::string encoded = rel;
  text::replace_all(encoded, " ", "%20");
  std::string spaced = target;
  text::replace_all(spaced, " ", "%20");
  // The stored target has spaces where the note may say "%20", so both spellings are tried. The
  // new path is always written with "%20", since note_links ends a Markdown path at a space.
  for (const std::string& f : {target, spaced}) {
    text::replace_all(line, fmt::format("]({})", f), fmt::format("]({})", encoded));
    text::replace_all(line, fmt::format("]({}#", f), fmt::format("]({}#", encoded));
  }
}

}  // namespace

// Returns the paths of the notes whose text changed. `links` may be null, at the cost of resolving
// the links of every note.
Result<std::vector<std::string>> rename_note(Vault& vault, std::string_view old_arg, std::string_view new_arg,
                                             const LinkIndex* links) {
  auto refuse = [] { return std::unexpected(message_error(kNotInVault)); };
  auto checked_new = internal::checked_path(vault, new_arg);
  if (!checked_new || checked_new->empty()) return refuse();
  auto checked_old = internal::checked_path(vault, old_arg);
  if (!checked_old || checked_old->empty()) return refuse();
  const std::string& n = *checked_new;
  const std::string& old = *checked_old;
  if (n == old) return std::vector<std::string>{};
  fs::path from = vault.root / old, to = vault.root / n;
  // Two names that differ only in case are one file only where the file
  // system folds case; elsewhere the other name is a file of its own.
  bool case_only = false;
  if (internal::entry_exists(to)) {
    // Both tests are needed: hard links with unrelated names share an inode, and a file system
    // that keeps case apart can hold "plan.md" beside "Plan.md".
    if (text::lower(n) != text::lower(old) || !same_file(from, to))
      return std::unexpected(message_error(fmt::format("\u201C{}\u201D is taken", n)));
    case_only = true;
  }

  struct Linking {
    std::string path;
    std::vector<NoteLink> links;
  };
  std::vector<Linking> linking;
  auto take_links = [&](const Resolver& resolver, const std::string& path, const NoteEntry& entry) {
    Linking l{path, {}};
    // A link without a target, such as "[[#Bio]]", names no file and needs no rewriting.
    for (const NoteLink& link : entry.links)
      if (!link.target.empty() && resolver.resolve(link, path) == old) l.links.push_back(link);
    if (!l.links.empty()) linking.push_back(std::move(l));
  };
  // The index only narrows the notes to look at; each link is still resolved in take_links. Every
  // path it gives must be in vault.notes, or at() throws.
  if (auto some = links ? links->may_link_to(vault, old) : std::nullopt) {
    for (const std::string& path : *some) take_links(links->resolver(), path, vault.notes.at(path));
  } else {
    Resolver resolver(vault);
    for (const auto& [path, entry] : vault.notes) take_links(resolver, path, entry);
  }

  if (std::size_t slash = n.rfind('/'); slash != std::string::npos) {
    std::error_code ec;
    fs::create_directories(vault.root / n.substr(0, slash), ec);
    if (ec) return std::unexpected(io_error(ec));
  }
  // A plain rename would replace an existing target, so it is kept for the change of case, where
  // the target is the file itself.
  int err = case_only ? (std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno) : internal::move_no_replace(from, to);
  if (err != 0) return std::unexpected(io_error(err).context(fmt::format("moving {}", old)));
  // When the index cannot take the move, the vault is read again. Either way the counts below need
  // notes and files as they are after the move.
  bool walked = !internal::index_move(vault, old, n);
  if (walked)
    if (auto r = refresh_vault(vault); !r) return std::unexpected(std::move(r.error()));

  // The moved file is counted too, so 1 means that the name is its own. Names are compared without
  // regard to case.
  std::string name = text::lower(name_of(n));
  std::size_t same_name = 0;
  for (const auto& [path, entry] : vault.notes) same_name += text::lower(name_of(path)) == name;
  for (const std::string& f : vault.files) same_name += text::lower(name_of(f)) == name;
  // Without a walk the index has not seen what other programs made since
  // the last one: a note of the new name made meanwhile in a folder it
  // knows would take the short link, so the link says the path then.
  if (!walked && same_name == 1) {
    std::string file = fs::path(n).filename().string();
    // The extra turn past the last folder looks in the vault root. One find is enough, as only
    // "more than one" matters.
    for (std::size_t i = 0; i <= vault.folders.size() && same_name == 1; i++) {
      std::string rel = i == vault.folders.size() ? file : vault.folders[i] + "/" + file;
      if (rel != n && !vault.notes.contains(rel) && internal::entry_exists(vault.root / rel)) same_name++;
    }
  }
  // "projects/Plan.md" is linked as "Plan" when the name is unique and as "projects/Plan" when it
  // is not.
  std::string wiki = same_name == 1 ? name_of(n) : (text::lower(n).ends_with(".md") ? n.substr(0, n.size() - 3) : n);

  std::vector<std::string> rewritten;
  for (const Linking& l : linking) {
    // A note that links to itself now lies at the new path.
    const std::string& p = l.path == old ? n : l.path;
    auto note = read_note(vault, p);
    // The file has already moved, so an unreadable note is logged and passed over and the others
    // still get their new links.
    if (!note) {
      varlith::core::log_line(varlith::core::Level::Warn, "vault",
                          fmt::format("not rewriting the links of {}: {}", p, note.error().chain()));
      continue;
    }
    // Cutting at "\n" alone keeps each "\r" and a last empty piece, so joining gives back the same
    // bytes: "a\r\nb\n" is cut into "a\r", "b" and "".
    std::vector<std::string> lines;
    for (std::size_t start = 0;;) {
      std::size_t nl = note->text.find('\n', start);
      lines.push_back(note->text.substr(start, nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    std::string rel = relative_to(p, n);
    // The line numbers come from the index but the text was read just now, so the note may have
    // become shorter.
    for (const NoteLink& link : l.links)
      if (link.line < lines.size()) rewrite_line(lines[link.line], link.target, wiki, rel);
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i) joined.push_back('\n');
      joined.append(lines[i]);
    }
    if (joined == note->text) continue;
    // A failed save ends the loop; notes saved before it keep their new links.
    if (auto saved = save_note(vault, p, joined, note->modified); !saved) return std::unexpected(std::move(saved.error()));
    rewritten.push_back(p);
  }
  return rewritten;
}

}  // namespace vault
