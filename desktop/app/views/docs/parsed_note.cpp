#include "desktop/app/views/docs/parsed_note.hpp"

#include <atomic>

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

void look_at_text(ParseCache& cache, std::string_view text) {
  if (cache.seen && *cache.seen == text) return;
  static std::atomic<std::uint64_t> stamps{0};
  if (cache.seen && cache.seen.use_count() > 1) std::swap(cache.seen, cache.spare);
  if (cache.seen && cache.seen.use_count() == 1) {
    // A parse job that read it let go on its own thread: its release is
    // seen through this fence before the buffer is written again.
    std::atomic_thread_fence(std::memory_order_acquire);
    cache.seen->assign(text);
  } else {
    // With room to grow into: the next key's copy then fits where this is.
    cache.seen = std::make_shared<std::string>();
    cache.seen->reserve(text.size() + text.size() / 8);
    cache.seen->assign(text);
  }
  cache.seen_stamp = ++stamps;
}

std::shared_ptr<const ParsedNote> cached_parse(ParseCache& cache, std::string_view text) {
  look_at_text(cache, text);
  if (cache.note_stamp == cache.seen_stamp && cache.note) return cache.note;
  cache.note = std::make_shared<const ParsedNote>(parse_note(text));
  cache.note_stamp = cache.seen_stamp;
  return cache.note;
}

}  // namespace varlith
