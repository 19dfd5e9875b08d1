/*
 * Cuts a note line by line into blocks, each with the half-open range of lines it came from.
 * Fenced code, tables and plain quotes gather in a buffer that becomes raw Markdown when something
 * else ends it, while headings, embeds and callouts become blocks at once. Other lines form a run:
 * one with a highlight, wiki link or tag is turned into list items, any other stays raw Markdown.
 * A callout's body goes through the same cutting again, so callouts nest.
 */
#include "desktop/vault/md/blocks.hpp"

#include <algorithm>

#include "desktop/vault/md/text.hpp"

namespace vault::md {

// Defaulted here and not in the class, since it compares a vector of NoteBlock, which is still
// incomplete there.
bool NoteBlock::Callout::operator==(const Callout&) const = default;

std::optional<std::pair<std::size_t, std::string>> parse_heading_line(std::string_view line) {
  // Up to three leading spaces are dropped; a fourth stays in front of the marks, so the line is
  // no heading.
  if (line.starts_with("   ")) line.remove_prefix(3);
  else if (line.starts_with("  ")) line.remove_prefix(2);
  else if (line.starts_with(" ")) line.remove_prefix(1);
  if (line.empty()) return std::nullopt;
  std::size_t level = 0;
  while (level < line.size() && line[level] == '#') ++level;
  if (level < 1 || level > 6) return std::nullopt;
  std::string_view rest = line.substr(level);
  // "#tag" stops here for want of a space after the mark, while "##" alone is a heading with empty
  // text.
  if (!rest.empty() && rest[0] != ' ') return std::nullopt;
  rest = text::trim(rest);
  while (rest.ends_with('#')) rest.remove_suffix(1);
  return std::pair{level, std::string(text::trim(rest))};
}

namespace {

bool opens_fence(std::string_view stripped) {
  return stripped.starts_with("```") || stripped.starts_with("~~~");
}

// Needs a line that opens a fence, as it reads the first character unchecked. "````cpp" gives
// "````", so a run of three inside that block does not close it.
std::string_view fence_run(std::string_view stripped) {
  char c = stripped[0];
  std::size_t n = 0;
  while (n < stripped.size() && stripped[n] == c) ++n;
  return stripped.substr(0, n);
}

bool closes_fence(std::string_view stripped, std::string_view marker) {
  if (!stripped.starts_with(marker)) return false;
  std::size_t n = 0;
  while (n < stripped.size() && stripped[n] == marker[0]) ++n;
  // A longer run closes too, but not one with text after it: "``` x" stays inside the block.
  return text::trim(stripped.substr(n)).empty();
}

std::optional<std::string_view> embed_inner(std::string_view line) {
  std::string_view t = text::trim(line);
  if (t.size() < 3 || !t.starts_with("![[") || !t.ends_with("]]") || t.size() < 5) return std::nullopt;
  std::string_view inner = t.substr(3, t.size() - 5);
  if (inner.find("]]") != std::string_view::npos) return std::nullopt;
  return inner;
}

bool is_rich(const InlineText& t) {
  for (const InlineSpan& s : t.spans)
    if (std::holds_alternative<SpanKind::Highlight>(s.kind.v) || std::holds_alternative<SpanKind::WikiLink>(s.kind.v) ||
        std::holds_alternative<SpanKind::Tag>(s.kind.v))
      return true;
  return false;
}

// The marker of a list line and the text after it, or nothing.
std::optional<std::pair<std::string, std::string_view>> list_marker(std::string_view rest) {
  if (rest.starts_with("- ") || rest.starts_with("* ") || rest.starts_with("+ ")) {
    std::string_view after = rest.substr(2);
    if (after.size() >= 4 && after.starts_with("[ ] ")) return std::pair{std::string("\u2610"), after.substr(4)};
    if (after.size() >= 4 && (after.starts_with("[x] ") || after.starts_with("[X] ")))
      return std::pair{std::string("\u2611"), after.substr(4)};
    return std::pair{std::string("\u2022"), after};
  }
  // Counting goes on to a tenth digit so that a longer number is seen and refused; nine is the
  // limit. "3) x" gives the marker "3." and the text "x".
  std::size_t d = 0;
  while (d < rest.size() && d < 10 && rest[d] >= '0' && rest[d] <= '9') ++d;
  if (d >= 1 && d <= 9 && d + 2 <= rest.size() && (rest[d] == '.' || rest[d] == ')') && rest[d + 1] == ' ')
    return std::pair{std::string(rest.substr(0, d)) + ".", rest.substr(d + 2)};
  return std::nullopt;
}

NoteBlock::List list_block(const std::vector<std::string_view>& lines, std::size_t from, std::size_t to) {
  NoteBlock::List list;
  for (std::size_t k = from; k < to; ++k) {
    std::string_view line = lines[k];
    std::size_t spaces = 0;
    while (spaces < line.size() && line[spaces] == ' ') ++spaces;
    if (auto m = list_marker(line.substr(spaces))) {
      list.items.push_back(ListItem{std::move(m->first), inline_text(m->second), spaces / 2});
      continue;
    }
    InlineText t = inline_text(text::trim(line));
    if (list.items.empty()) {
      list.items.push_back(ListItem{"", std::move(t), 0});
      continue;
    }
    InlineText& item = list.items.back().text;
    // Spans are offsets into their own text, so they move by the item's old length and the joining
    // space: after "ab", a span at 0 starts at 3.
    std::size_t shift = item.text.size() + 1;
    item.text.push_back(' ');
    item.text.append(t.text);
    for (InlineSpan& s : t.spans) {
      s.start += shift;
      s.end += shift;
      item.spans.push_back(std::move(s));
    }
  }
  return list;
}

// A list marker does not end a run, so the items of a list stay together in one block.
bool ends_run(std::string_view line) {
  std::string_view stripped = text::trim_start(line);
  return stripped.empty() || parse_heading_line(line) || opens_fence(stripped) || stripped.starts_with('>') ||
         stripped.starts_with('|') || stripped.starts_with("![[");
}

std::string_view quote_rest(std::string_view stripped) {
  stripped.remove_prefix(1);
  if (stripped.starts_with(' ')) stripped.remove_prefix(1);
  return stripped;
}

}  // namespace

std::vector<PlacedBlock> build_note_blocks(std::string_view input) {
  count_parse();
  std::vector<std::string_view> lines = text::lines(input);
  std::vector<PlacedBlock> out;
  std::string buffer;
  std::size_t buffer_start = 0;
  std::string fence;
  auto flush = [&](std::size_t end) {
    if (!text::trim(buffer).empty()) out.push_back({NoteBlock{NoteBlock::Markdown{buffer}}, buffer_start, end});
    buffer.clear();
  };
  auto append = [&](std::size_t i) {
    if (buffer.empty()) buffer_start = i;
    buffer.append(lines[i]);
    buffer.push_back('\n');
  };
  for (std::size_t i = 0; i < lines.size();) {
    std::string_view line = lines[i];
    std::string_view stripped = text::trim_start(line);
    // Inside a fence only the closing line is looked for, so headings and blank lines there stay
    // part of the code.
    if (!fence.empty()) {
      append(i);
      if (closes_fence(stripped, fence)) {
        fence.clear();
        flush(i + 1);
      }
      ++i;
      continue;
    }
    if (stripped.empty()) {
      flush(i);
      ++i;
      continue;
    }
    if (opens_fence(stripped)) {
      flush(i);
      fence = std::string(fence_run(stripped));
      append(i);
      ++i;
      continue;
    }
    if (auto h = parse_heading_line(line)) {
      flush(i);
      InlineText t = inline_text(h->second);
      std::string lower = text::lower(text::trim(t.text));
      out.push_back({NoteBlock{NoteBlock::Heading{std::move(t), std::move(lower), h->first}}, i, i + 1});
      ++i;
      continue;
    }
    if (auto inner = embed_inner(line)) {
      flush(i);
      WikiTarget t = parse_wiki_target(*inner);
      out.push_back({NoteBlock{NoteBlock::Embed{std::move(t.target), std::move(t.heading), std::move(t.alias)}}, i,
                     i + 1});
      ++i;
      continue;
    }
    if (stripped.starts_with('>')) {
      if (auto header = parse_callout_header(quote_rest(stripped))) {
        flush(i);
        std::string body;
        std::size_t k = i + 1;
        for (; k < lines.size(); ++k) {
          std::string_view s = text::trim_start(lines[k]);
          if (s.empty() || !s.starts_with('>')) break;
          // One mark comes off each line, so "> > x" reaches the nested call as "> x", still a
          // quote.
          body.append(quote_rest(s));
          body.push_back('\n');
        }
        out.push_back({NoteBlock{NoteBlock::Callout{std::move(header->title), note_blocks(body),
                                                    std::string(callout_class(header->kind)), header->fold}},
                       i, k});
        i = k;
        continue;
      }
      append(i);
      ++i;
      continue;
    }
    if (stripped.starts_with('|')) {
      append(i);
      ++i;
      continue;
    }
    flush(i);
    // Starts past line i whatever that line holds, so the outer loop moves on even for "![[a]] b",
    // which would end a run but is no embed.
    std::size_t j = i + 1;
    while (j < lines.size() && !ends_run(lines[j])) ++j;
    bool rich = false;
    for (std::size_t k = i; k < j && !rich; ++k) rich = is_rich(inline_text(lines[k]));
    if (rich) {
      out.push_back({NoteBlock{list_block(lines, i, j)}, i, j});
    } else {
      std::string raw;
      for (std::size_t k = i; k < j; ++k) {
        raw.append(lines[k]);
        raw.push_back('\n');
      }
      out.push_back({NoteBlock{NoteBlock::Markdown{std::move(raw)}}, i, j});
    }
    i = j;
  }
  // A fence left open runs to the end of the text and becomes a block here.
  flush(lines.size());
  return out;
}

std::vector<NoteBlock> note_blocks(std::string_view text) {
  std::vector<NoteBlock> out;
  for (PlacedBlock& b : build_note_blocks(text)) out.push_back(std::move(b.block));
  return out;
}

std::vector<std::string_view> markdown_pieces(std::string_view text, std::size_t most) {
  std::vector<std::string_view> out;
  most = std::max<std::size_t>(most, 8);
  while (text.size() > most) {
    std::string_view reach = text.substr(0, most);
    std::size_t half = most / 2, cut = std::string_view::npos;
    // A break counts only if the piece keeps at least half: with `most` at 10, a space at 3 would
    // cut at 4, below 5, and is passed over.
    if (auto at = reach.rfind("\n\n"); at != std::string_view::npos && at + 2 >= half) cut = at + 2;
    else if (auto at = reach.rfind('\n'); at != std::string_view::npos && at + 1 >= half) cut = at + 1;
    else if (auto at = reach.rfind(' '); at != std::string_view::npos && at + 1 >= half) cut = at + 1;
    if (cut == std::string_view::npos) {
      // Steps back over UTF-8 continuation bytes, at most three in valid text; the minimum of 8
      // leaves room for that above half.
      cut = most;
      while (cut > half && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) cut--;
    }
    out.push_back(text.substr(0, cut));
    text.remove_prefix(cut);
  }
  out.push_back(text);
  return out;
}

}  // namespace vault::md
