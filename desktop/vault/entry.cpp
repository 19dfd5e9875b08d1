/*
 * Parses the front matter once for tags, aliases and title, while links are read from the whole
 * text.
 */
#include "desktop/vault/entry.hpp"

#include "desktop/vault/md/blocks.hpp"
#include "desktop/vault/md/front_matter.hpp"
#include "desktop/vault/md/sections.hpp"

namespace vault {

NoteEntry build_note_entry(std::string_view path, std::optional<FileTime> time, std::string_view text) {
  md::FrontMatter fm = md::parse_front_matter(text);
  NoteEntry e;
  e.tags = md::note_tags(fm.entries, md::note_blocks(fm.body));
  e.aliases = kelm::wikilinks::note_aliases(fm.entries);
  e.title = kelm::wikilinks::note_title(fm);
  e.path = path;
  e.name = note_name(path);
  std::size_t slash = path.rfind('/');
  if (slash != std::string_view::npos && slash > 0) e.folder = path.substr(0, slash);
  // A negative time cast to unsigned would become a huge one, so it turns into 0; mtime keeps the
  // exact value.
  e.modified = time && time->seconds > 0 ? static_cast<std::uint64_t>(time->seconds) : 0;
  e.links = note_links(text);
  e.mtime = time;
  return e;
}

}  // namespace vault
