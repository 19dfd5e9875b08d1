#pragma once
// A note's front matter (the block of key and value lines at its top) and
// the editing of whole lines by index. Line i is line i of the reading
// blocks, so a block's range can be handed straight to these functions.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vault::md {

struct FrontMatterEntry {
  std::string key;
  std::vector<std::string> values;
  // Written as a list (an empty value or a bracket list): later dash items attach to it.
  bool is_list = false;
  bool operator==(const FrontMatterEntry&) const = default;
};

struct FrontMatter {
  std::vector<FrontMatterEntry> entries;
  std::string_view body;  // borrows the text passed in
};

FrontMatter parse_front_matter(std::string_view text);
// Trimmed, then one pair of matching single or double quotes removed.
std::string clean_front_matter_value(std::string_view raw);
std::size_t note_body_start_line(std::string_view text);
// Lines [start, end) replaced by `replacement`; a start above end is taken as end = start.
std::string splice_note_line(std::string_view text, std::size_t start, std::size_t end,
                             std::string_view replacement);
// The text of lines [start, end) without the line feeds at its end.
std::string note_lines_text(std::string_view text, std::size_t start, std::size_t end);

}  // namespace vault::md
