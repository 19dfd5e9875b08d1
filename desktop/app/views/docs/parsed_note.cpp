#include "desktop/app/views/docs/parsed_note.hpp"

#include "desktop/app/shell/helpers.hpp"
#include "desktop/vault/md/sections.hpp"

namespace varlith {

ParsedNote parse_note(std::string_view text) {
  auto fm = vault::md::parse_front_matter(text);
  ParsedNote note;
  note.front_matter = fm.entries;
  note.blocks = vault::md::build_note_blocks(fm.body);
  std::vector<vault::md::NoteBlock> bare;
  bare.reserve(note.blocks.size());
  for (auto& b : note.blocks) bare.push_back(b.block);
  note.tags = vault::md::note_tags(note.front_matter, bare);
  note.outline = vault::note_outline(bare);
  note.body_start_line = vault::md::note_body_start_line(text);
  return note;
}

std::shared_ptr<const ParsedNote> cached_parse(ParseCache& cache, std::string_view text) {
  auto h = hash_text(text);
  if (cache.hash == h && cache.note) return cache.note;
  cache.note = std::make_shared<const ParsedNote>(parse_note(text));
  cache.hash = h;
  return cache.note;
}

}  // namespace varlith
