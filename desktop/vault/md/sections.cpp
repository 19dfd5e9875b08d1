#include "desktop/vault/md/sections.hpp"

#include <algorithm>

#include "desktop/vault/md/text.hpp"

namespace vault::md {

std::optional<std::string> note_section(std::string_view text, std::string_view heading) {
  std::string wanted = text::lower(text::trim(heading));
  std::optional<std::string> result;
  std::size_t level = 0;
  for (std::string_view line : text::lines(text)) {
    auto h = parse_heading_line(line);
    if (!result) {
      if (!h) continue;
      if (text::lower(text::trim(inline_text(h->second).text)) != wanted) continue;
      level = h->first;
      result.emplace(line);
      result->push_back('\n');
      continue;
    }
    if (h && h->first <= level) return result;
    result->append(line);
    result->push_back('\n');
  }
  return result;
}

namespace {
void add_tag(std::string_view name, std::vector<std::string>& tags) {
  while (name.starts_with('#')) name.remove_prefix(1);
  if (name.empty()) return;
  if (std::find(tags.begin(), tags.end(), name) == tags.end()) tags.emplace_back(name);
}

void add_span_tags(const InlineText& t, std::vector<std::string>& tags) {
  for (const InlineSpan& s : t.spans)
    if (auto* tag = std::get_if<SpanKind::Tag>(&s.kind.v)) add_tag(tag->name, tags);
}
}  // namespace

void collect_block_tags(const std::vector<NoteBlock>& blocks, std::vector<std::string>& tags) {
  for (const NoteBlock& b : blocks) {
    if (auto* h = std::get_if<NoteBlock::Heading>(&b.v)) {
      add_span_tags(h->text, tags);
    } else if (auto* l = std::get_if<NoteBlock::List>(&b.v)) {
      for (const ListItem& item : l->items) add_span_tags(item.text, tags);
    } else if (auto* c = std::get_if<NoteBlock::Callout>(&b.v)) {
      collect_block_tags(c->children, tags);
    }
  }
}

std::vector<std::string> note_tags(const std::vector<FrontMatterEntry>& entries, const std::vector<NoteBlock>& blocks) {
  std::vector<std::string> tags;
  for (const FrontMatterEntry& e : entries)
    if (e.key == "tag" || e.key == "tags")
      for (const std::string& v : e.values) add_tag(v, tags);
  collect_block_tags(blocks, tags);
  return tags;
}

}  // namespace vault::md
