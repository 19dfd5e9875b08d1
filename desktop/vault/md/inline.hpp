#pragma once
// The inline Markdown of one piece of note text, as display text with the
// markup removed and styled byte ranges over it. Spans are neither merged nor
// sorted: nested markup gives overlapping spans, each drawn.

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop/vault/md/wiki.hpp"

namespace vault::md {

struct SpanKind {
  struct Bold { bool operator==(const Bold&) const = default; };
  struct Italic { bool operator==(const Italic&) const = default; };
  struct Strike { bool operator==(const Strike&) const = default; };
  struct Code { bool operator==(const Code&) const = default; };
  struct Highlight { bool operator==(const Highlight&) const = default; };
  struct Hyperlink {
    std::string url;
    bool operator==(const Hyperlink&) const = default;
  };
  struct WikiLink {
    WikiTarget target;
    bool operator==(const WikiLink&) const = default;
  };
  struct Tag {
    std::string name;  // without the leading "#"
    bool operator==(const Tag&) const = default;
  };
  std::variant<Bold, Italic, Strike, Code, Highlight, Hyperlink, WikiLink, Tag> v;
  bool operator==(const SpanKind&) const = default;
};

struct InlineSpan {
  std::size_t start = 0, end = 0;  // bytes of the display text
  SpanKind kind;
  bool operator==(const InlineSpan&) const = default;
};

struct InlineText {
  std::string text;
  std::vector<InlineSpan> spans;
  bool operator==(const InlineText&) const = default;
};

// Appends the display text and spans of `source` to `out`; plain text gets one
// span for each of the `active` kinds.
void parse_inline(std::string_view source, InlineText& out, const std::vector<SpanKind>& active = {});
// parse_inline of `source` into a fresh InlineText.
InlineText inline_text(std::string_view source);

// How many texts were parsed in this process, as blocks or as inline text:
// what a test counts to hold a redraw with nothing changed to none.
std::size_t parse_count();
void count_parse();

}  // namespace vault::md
