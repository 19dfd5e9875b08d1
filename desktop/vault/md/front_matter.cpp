#include "desktop/vault/md/front_matter.hpp"

#include <algorithm>

#include "desktop/vault/md/text.hpp"

namespace vault::md {

namespace {
std::string_view without_line_feed(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  return line;
}

// Where the front matter ends: the offset of the body and the block lines, or
// nothing when the text opens none.
struct Block {
  bool found = false;
  std::size_t body = 0;
  std::vector<std::string_view> lines;
};

Block find_block(std::string_view text) {
  Block b;
  auto raw = text::raw_lines(text);
  if (raw.empty() || text::trim_end(without_line_feed(raw[0])) != "---") return b;
  std::size_t offset = raw[0].size();
  for (std::size_t i = 1; i < raw.size(); ++i) {
    std::string_view marker = text::trim_end(raw[i]);
    offset += raw[i].size();
    if (marker == "---" || marker == "...") {
      b.found = true;
      b.body = offset;
      return b;
    }
    std::string_view line = without_line_feed(raw[i]);
    if (line.ends_with('\r') && raw[i].ends_with('\n')) line.remove_suffix(1);
    b.lines.push_back(line);
  }
  return Block{};
}
}  // namespace

std::string clean_front_matter_value(std::string_view raw) {
  std::string_view v = text::trim(raw);
  if (v.size() >= 2 && ((v.front() == '\'' && v.back() == '\'') || (v.front() == '"' && v.back() == '"')))
    v = v.substr(1, v.size() - 2);
  return std::string(v);
}

FrontMatter parse_front_matter(std::string_view text) {
  Block b = find_block(text);
  if (!b.found) return {{}, text};
  FrontMatter fm{{}, text.substr(b.body)};
  for (std::string_view line : b.lines) {
    std::string_view lead = text::trim_start(line);
    if (lead.size() >= 2 && lead.starts_with("- ") && !fm.entries.empty() && fm.entries.back().is_list) {
      fm.entries.back().values.push_back(clean_front_matter_value(lead.substr(2)));
      continue;
    }
    if (!line.empty() && (line[0] == ' ' || line[0] == '#' || line[0] == '-')) continue;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = text::trim(line.substr(0, colon));
    std::string_view value = text::trim(line.substr(colon + 1));
    if (key.empty()) continue;
    FrontMatterEntry e{std::string(key), {}, false};
    if (value.empty()) {
      e.is_list = true;
    } else if (value.size() >= 2 && value.front() == '[' && value.back() == ']') {
      e.is_list = true;
      std::string_view inside = value.substr(1, value.size() - 2);
      for (std::size_t start = 0;;) {
        std::size_t comma = inside.find(',', start);
        std::string piece = clean_front_matter_value(inside.substr(start, comma - start));
        if (!piece.empty()) e.values.push_back(std::move(piece));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
    } else {
      e.values.push_back(clean_front_matter_value(value));
    }
    fm.entries.push_back(std::move(e));
  }
  return fm;
}

std::size_t note_body_start_line(std::string_view text) {
  Block b = find_block(text);
  if (!b.found) return 0;
  return static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(b.body), '\n'));
}

std::string splice_note_line(std::string_view text, std::size_t start, std::size_t end,
                             std::string_view replacement) {
  end = std::max(start, end);
  auto lines = text::raw_lines(text);
  std::size_t n = lines.size();
  std::string out;
  for (std::size_t i = 0; i < std::min(start, n); ++i) out.append(lines[i]);
  if (!replacement.empty()) {
    out.append(replacement);
    if (end < n && !replacement.ends_with('\n')) out.push_back('\n');
  }
  for (std::size_t i = end; i < n; ++i) out.append(lines[i]);
  return out;
}

std::string note_lines_text(std::string_view text, std::size_t start, std::size_t end) {
  end = std::max(start, end);
  auto lines = text::raw_lines(text);
  std::size_t n = lines.size();
  start = std::min(start, n);
  end = std::min(end, n);
  std::string out;
  for (std::size_t i = start; i < end; ++i) out.append(lines[i]);
  while (out.ends_with('\n')) out.pop_back();
  return out;
}

}  // namespace vault::md
