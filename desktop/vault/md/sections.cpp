/*
 * Cuts the text under a heading out of a raw note, and gathers tag names from front matter and
 * parsed blocks. The gathering passes one TagList through a recursive walk, so all sources share
 * one duplicate check and the first occurrence sets the order.
 */
#include "desktop/vault/md/sections.hpp"

#include <unordered_set>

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
      // The line feed cut off by text::lines is put back as a plain one, so "\r\n" becomes "\n"
      // and a last line without one gains it.
      result->push_back('\n');
      continue;
    }
    // Under "## A" a "### B" stays in the section, while "## C" or "# D" ends it.
    if (h && h->first <= level) return result;
    result->append(line);
    result->push_back('\n');
  }
  return result;
}

namespace {
// The names gathered so far, in the order met, and a set of them: a note of
// many tags is read in time linear in their count.
class TagList {
 public:
  // Names already in `tags` seed the set, so they are not appended again. The vector is held by
  // reference and must outlive this object.
  explicit TagList(std::vector<std::string>& tags) : tags_(tags), seen_(tags.begin(), tags.end()) {}
  void add(std::string_view name) {
    while (name.starts_with('#')) name.remove_prefix(1);
    // "##web" is kept as "web" and a bare "#" is dropped. Names compare by exact bytes, so "Web"
    // and "web" both stay.
    if (name.empty()) return;
    if (seen_.emplace(name).second) tags_.emplace_back(name);
  }

 private:
  std::vector<std::string>& tags_;
  std::unordered_set<std::string> seen_;
};

void add_span_tags(const InlineText& t, TagList& tags) {
  for (const InlineSpan& s : t.spans)
    if (auto* tag = std::get_if<SpanKind::Tag>(&s.kind.v)) tags.add(tag->name);
}

void collect_into(const std::vector<NoteBlock>& blocks, TagList& tags) {
  for (const NoteBlock& b : blocks) {
    if (auto* h = std::get_if<NoteBlock::Heading>(&b.v)) {
      add_span_tags(h->text, tags);
    } else if (auto* l = std::get_if<NoteBlock::List>(&b.v)) {
      for (const ListItem& item : l->items) add_span_tags(item.text, tags);
    } else if (auto* c = std::get_if<NoteBlock::Callout>(&b.v)) {
      collect_into(c->children, tags);
    }
  }
}
}  // namespace

void collect_block_tags(const std::vector<NoteBlock>& blocks, std::vector<std::string>& tags) {
  TagList list(tags);
  collect_into(blocks, list);
}

std::vector<std::string> note_tags(const std::vector<FrontMatterEntry>& entries, const std::vector<NoteBlock>& blocks) {
  std::vector<std::string> tags;
  TagList list(tags);
  for (const FrontMatterEntry& e : entries)
    if (e.key == "tag" || e.key == "tags")
      for (const std::string& v : e.values) list.add(v);
  collect_into(blocks, list);
  return tags;
}

}  // namespace vault::md
