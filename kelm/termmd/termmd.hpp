#pragma once
// A small Markdown subset laid out for a terminal: wrapped at a width, every
// line behind the caller's indent, styled with SGR sequences when asked. The
// grammar is this package's own, not CommonMark: it is what agents' notes and
// release notes use, and what a terminal can show.

#include <string>
#include <string_view>

namespace kelm::termmd {

struct Options {
  int Width = 80;      // the full width in cells, indent included
  bool Color = false;  // write SGR sequences
  std::string Indent;  // in front of every line; its escape sequences count no cells
};

// The text as terminal lines joined by LF, always ending with one LF.
std::string Render(std::string_view text, const Options& o);
// The display width in cells: escape sequences count none, wide East Asian
// characters and emoji two, combining marks none.
int Width(std::string_view s);

}  // namespace kelm::termmd
