#pragma once
// A note's text cut into reading blocks: raw Markdown for the Markdown view,
// and the constructs the vault draws itself (headings, embeds, callouts, and
// runs of lines holding a highlight, a wiki link or a tag).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "desktop/vault/md/inline.hpp"

namespace vault::md {

struct ListItem {
  std::string marker;  // "•", "☐", "☑", digits and ".", or empty
  InlineText text;
  std::size_t indent = 0;
  bool operator==(const ListItem&) const = default;
};

struct NoteBlock {
  struct Markdown {
    std::string text;
    bool operator==(const Markdown&) const = default;
  };
  struct Heading {
    InlineText text;
    std::string lower_text;
    std::size_t level = 1;
    bool operator==(const Heading&) const = default;
  };
  struct List {
    std::vector<ListItem> items;
    bool operator==(const List&) const = default;
  };
  struct Callout {
    std::string title;
    std::vector<NoteBlock> children;
    std::string class_;  // the callout class word
    char fold = ' ';
    bool operator==(const Callout&) const;
  };
  struct Embed {
    std::string target, heading, alias;
    bool operator==(const Embed&) const = default;
  };
  std::variant<Markdown, Heading, List, Callout, Embed> v;
  bool operator==(const NoteBlock&) const = default;
};

struct PlacedBlock {
  NoteBlock block;
  std::size_t first_line = 0, end_line = 0;  // [first_line, end_line) of the text passed in
  bool operator==(const PlacedBlock&) const = default;
};

std::vector<PlacedBlock> build_note_blocks(std::string_view text);
std::vector<NoteBlock> note_blocks(std::string_view text);
// A long Markdown text cut into pieces of at most `most` bytes (and at
// least half that, but for the last), to be drawn one after another: each
// cut after the last blank line in reach, else the last line feed, else the
// last space, else where a character starts. A text within `most` is one
// piece.
std::vector<std::string_view> markdown_pieces(std::string_view text, std::size_t most);
// A heading line without its line feed: its level and text.
std::optional<std::pair<std::size_t, std::string>> parse_heading_line(std::string_view line);

}  // namespace vault::md
