/*
 * Works on a note by line numbers counted from 0: finds where the body starts below the front
 * matter, replaces a range of lines, and reads a range back.
 */
#include "desktop/vault/md/front_matter.hpp"

#include <algorithm>

#include "desktop/vault/md/text.hpp"

namespace vault::md {

std::size_t note_body_start_line(std::string_view text) {
  FrontMatter fm = parse_front_matter(text);
  if (!fm.found) return 0;
  return static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(fm.body_offset), '\n'));
}

std::string splice_note_line(std::string_view text, std::size_t start, std::size_t end,
                             std::string_view replacement) {
  // A reversed range becomes an empty one at `start`, so the replacement is inserted and no line
  // is lost.
  end = std::max(start, end);
  auto lines = text::raw_lines(text);
  std::size_t n = lines.size();
  std::string out;
  for (std::size_t i = 0; i < std::min(start, n); ++i) out.append(lines[i]);
  if (!replacement.empty()) {
    out.append(replacement);
    // Putting "x" over the middle of three lines needs this line feed, or the third would join it.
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
