#pragma once
// Text measured in terminal cells, the way every frame line of kelm ui (and
// the command line's own tables) is laid out.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace kelm::tui {

// 0 for nonspacing marks and Hangul medial vowels, 2 for wide East Asian
// characters and emoji, 1 for everything else (control characters too).
int runeCells(char32_t c);
// The cells of a text, every character counted, escape sequences included.
std::size_t cells(std::string_view s);
// The escape sequences of terminals (control sequences, operating-system
// commands, two-character escapes), compiled on first use.
const re2::RE2& ansiPattern();
// The text without its escape sequences.
std::string stripAnsi(std::string_view s);
// The cells of the visible text of a styled text.
std::size_t visibleCells(std::string_view s);
// A text from outside (a session name, a run title) made safe to show: its
// escape sequences and other C0, DEL and C1 control characters removed, so
// that it cannot steer the terminal.
std::string clean(std::string_view s);

// The text in lower case, character by character.
std::string lowerText(std::string_view s);

// The text exactly width cells wide: control characters as blanks, cut with
// "…" when it is too long, padded with blanks when it is short.
std::string fit(std::string_view s, int width);
// The column widths of a table whose columns are joined by one blank.
std::vector<int> widths(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows,
                        int total);
// The lines cut at character boundaries into pieces of at most width cells.
std::vector<std::string> wrapCells(const std::vector<std::string>& lines, int width);

// The characters of a text one by one: each with its byte length and code
// point (U+FFFD for a byte that starts no valid sequence, which takes one byte).
struct Char {
  char32_t cp;
  std::size_t len;
};
Char decodeAt(std::string_view s, std::size_t i);

}  // namespace kelm::tui
