#pragma once
// A note's front matter (the block of key and value lines at its top) and
// the editing of whole lines by index. Line i is line i of the reading
// blocks, so a block's range can be handed straight to these functions.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/wikilinks/wikilinks.hpp"

namespace vault::md {

// Front matter reads as the documents service reads it: one parser for both.
using FrontMatterEntry = kelm::wikilinks::FrontMatterEntry;
using FrontMatter = kelm::wikilinks::FrontMatter;
using kelm::wikilinks::clean_front_matter_value;
using kelm::wikilinks::parse_front_matter;

std::size_t note_body_start_line(std::string_view text);
// Lines [start, end) replaced by `replacement`; a start above end is taken as end = start.
std::string splice_note_line(std::string_view text, std::size_t start, std::size_t end,
                             std::string_view replacement);
// The text of lines [start, end) without the line feeds at its end.
std::string note_lines_text(std::string_view text, std::size_t start, std::size_t end);

}  // namespace vault::md
