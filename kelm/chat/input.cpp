/*
 * Finds an agent's input box on a printed terminal screen and returns the text typed in it. The
 * screen is first turned into lines of cells, each a character with dim, colour and cursor flags
 * taken from the escape sequences. A reader chosen by agent name then searches from the bottom up
 * for the shape of its box and joins the rows inside. Dim characters do not count as typed, so a
 * box showing only a placeholder reads as empty, which differs from the default result returned
 * when no box is found.
 */
#include "kelm/chat/input.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "kelm/base/utf8.hpp"

namespace kelm::chat {

namespace {

constexpr char32_t kNoBreak = 0x00A0;
constexpr char32_t kRule = 0x2500;
// Only this many lines at the end of the screen are searched, so a similar shape further up in the
// output is not taken for the box.
constexpr std::size_t kSearched = 30;

bool blankRune(char32_t r) { return r == U' ' || r == kNoBreak; }
bool spaceRune(char32_t r) {
  return r == U' ' || r == U'\t' || r == U'\n' || r == U'\v' || r == U'\f' || r == U'\r' || r == 0x85 ||
         r == kNoBreak;
}

// Needs n bytes available at i. For the two bytes C3 A9 the mask 0x1F leaves 3, and (3 << 6) |
// 0x29 gives E9. A single byte of 0x80 or more is no character and becomes the replacement
// character.
char32_t decodeAt(std::string_view s, std::size_t i, std::size_t n) {
  auto b = static_cast<unsigned char>(s[i]);
  if (n == 1) return b < 0x80 ? char32_t(b) : char32_t(0xFFFD);
  char32_t r = b & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) r = (r << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return r;
}

// The whole field must be a number that fits an int; an empty field, other characters or an
// overflow give no value.
std::optional<int> decimal(std::string_view f) {
  int v = 0;
  auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
  if (ec != std::errc() || p != f.data() + f.size()) return std::nullopt;
  return v;
}

// The length of the control sequence "ESC [ params intermediates final" at
// s[i], or 0 when none begins there.
std::size_t controlSequence(std::string_view s, std::size_t i) {
  if (i + 1 >= s.size() || s[i] != '\x1b' || s[i + 1] != '[') return 0;
  std::size_t j = i + 2;
  while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';' || s[j] == ':' || s[j] == '?')) ++j;
  while (j < s.size() && s[j] >= ' ' && s[j] <= '/') ++j;
  // The length includes the final byte: ESC [ 3 1 m gives 5. A sequence cut off by the end of the
  // text gives 0.
  if (j < s.size() && s[j] >= '@' && s[j] <= '~') return j + 1 - i;
  return 0;
}

// One character per cell, so a position found in the result is also an index into the line.
std::u32string runes(const cellLine& line) {
  std::u32string out;
  out.reserve(line.size());
  for (const auto& c : line) out.push_back(c.r);
  return out;
}

// The result points into the caller's string, which must outlive it.
std::u32string_view trimmed(std::u32string_view s) {
  while (!s.empty() && spaceRune(s.front())) s.remove_prefix(1);
  while (!s.empty() && spaceRune(s.back())) s.remove_suffix(1);
  return s;
}

bool blankLine(const cellLine& line) {
  return std::all_of(line.begin(), line.end(), [](const cell& c) { return spaceRune(c.r); });
}

// The characters of cells as text: no-break spaces made spaces, trailing
// spaces removed.
std::string lineText(cellLine::const_iterator from, cellLine::const_iterator to) {
  std::u32string rs;
  // No-break spaces are converted first, so those at the end are trimmed as well. Leading spaces
  // stay, which keeps the user's indentation.
  for (auto it = from; it != to; ++it) rs.push_back(it->r == kNoBreak ? U' ' : it->r);
  while (!rs.empty() && rs.back() == U' ') rs.pop_back();
  std::string out;
  for (char32_t r : rs) utf8_append(out, r);
  return out;
}

// Drops empty lines at both ends but keeps inner ones: "", "a", "", "b", "" becomes "a", an empty
// line and "b".
std::string joinTrimmed(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  std::size_t a = out.find_first_not_of('\n');
  if (a == std::string::npos) return "";
  return out.substr(a, out.find_last_not_of('\n') + 1 - a);
}

bool typed(const cell& c) { return !c.dim && !blankRune(c.r); }

// Matches a rule with a title set into it: at least two dashes, one braille character, the title,
// then at least three dashes. The pattern is compiled once, on first use.
bool piTitled(const cellLine& line) {
  static const RE2 re("^─{2,} [\\x{2801}-\\x{28FF}] \\S.* ─{3,}$");
  std::u32string t(trimmed(runes(line)));
  std::string s;
  for (char32_t r : t) utf8_append(s, r);
  return RE2::FullMatch(s, re);
}

}  // namespace

void styleState::apply(std::string_view params) {
  std::vector<std::string_view> f;
  std::size_t a = 0;
  for (std::size_t i = 0; i <= params.size(); ++i) {
    if (i == params.size() || params[i] == ';' || params[i] == ':') {
      // Empty fields are dropped and ":" splits like ";", so "38:2::10:20:30" reads the same as
      // "38;2;10;20;30".
      if (i > a) f.push_back(params.substr(a, i - a));
      a = i + 1;
    }
  }
  if (f.empty()) {
    faint = grey = colored = reverse = false;
    return;
  }
  // Past the end or not a number gives no value, which compares unequal to 5 and 2 in the colour
  // tests below.
  auto at = [&](std::size_t i) -> std::optional<int> { return i < f.size() ? decimal(f[i]) : std::nullopt; };
  for (std::size_t i = 0; i < f.size(); ++i) {
    auto v = decimal(f[i]);
    if (!v) continue;
    int n = *v;
    if (n == 0) {
      faint = grey = colored = reverse = false;
    } else if (n == 2) {
      faint = true;
    } else if (n == 22) {
      faint = false;
    } else if (n == 7) {
      reverse = true;
    } else if (n == 27) {
      reverse = false;
    } else if ((n >= 30 && n <= 37) || (n >= 91 && n <= 97)) {
      grey = false, colored = true;
    } else if (n == 90) {
      grey = true, colored = true;
    } else if (n == 39) {
      grey = false, colored = false;
    } else if (n == 38 && at(i + 1) == 5 && i + 2 < f.size()) {
      auto c = at(i + 2).value_or(-1);
      colored = true;
      grey = c == 8 || (c >= 232 && c <= 250);
      // Skips the colour's own parameters. Without this, the last number of "38;5;2" would be read
      // as the code for faint.
      i += 2;
    } else if (n == 38 && at(i + 1) == 2 && i + 4 < f.size()) {
      int r = at(i + 2).value_or(-1), g = at(i + 3).value_or(-1), b = at(i + 4).value_or(-1);
      int hi = std::max({r, g, b}), lo = std::min({r, g, b});
      colored = true;
      // Grey means nearly equal channels at middle brightness: 120, 120, 128 has a spread of 8 and
      // a peak of 128 and counts, while 255, 255, 255 is too bright.
      grey = hi - lo <= 16 && hi >= 64 && hi <= 200;
      i += 4;
    } else if (n == 48 && at(i + 1) == 5) {
      // A background changes no flag, but its parameters must still be skipped, or the 2 in
      // "48;5;2" would turn on faint.
      i += 2;
    } else if (n == 48 && at(i + 1) == 2) {
      i += 4;
    }
  }
}

std::vector<cellLine> styledLines(std::string_view screen) {
  std::string text;
  text.reserve(screen.size());
  for (char c : screen)
    if (c != '\r') text.push_back(c);
  std::vector<cellLine> out;
  // Lives outside the line loop because a style stays in force across newlines until another
  // sequence changes it.
  styleState st;
  std::string_view s = text;
  std::size_t i = 0;
  while (true) {
    cellLine line;
    while (i < s.size() && s[i] != '\n') {
      auto b = static_cast<unsigned char>(s[i]);
      if (b == 0x1b) {
        std::size_t n = controlSequence(s, i);
        if (n == 0) {
          // Only the escape byte is skipped; what follows an unknown sequence is read as ordinary
          // text.
          ++i;
          continue;
        }
        // Only sequences ending in "m" set styles. For ESC [ 3 1 m, n is 5 and the n - 3
        // characters from i + 2 are "31". Other sequences are skipped whole.
        if (s[i + n - 1] == 'm') st.apply(s.substr(i + 2, n - 3));
        i += n;
        continue;
      }
      if (b < 32) {
        ++i;
        continue;
      }
      std::size_t n = utf8_step(s, i);
      line.push_back(cell{decodeAt(s, i, n), st.faint || st.grey, st.colored, st.reverse});
      i += n;
    }
    // A block cursor on the first character of a placeholder belongs to it.
    std::vector<bool> wasDim(line.size());
    for (std::size_t k = 0; k < line.size(); ++k) wasDim[k] = line[k].dim;
    // Without this step the one bright letter under the cursor would make a box with only a
    // placeholder look typed in.
    for (std::size_t k = 0; k + 1 < line.size(); ++k)
      if (line[k].cursor && !wasDim[k] && wasDim[k + 1]) line[k].dim = true;
    out.push_back(std::move(line));
    // Checked after the line is stored, so text ending in a newline yields a final empty line, and
    // empty text yields one empty line.
    if (i >= s.size()) break;
    ++i;
  }
  return out;
}

std::string cellText(const cellLine& line) {
  std::string out;
  for (const auto& c : line) utf8_append(out, c.r);
  return out;
}

bool isRule(const cellLine& line) {
  std::u32string all = runes(line);
  auto t = trimmed(all);
  return t.size() >= 20 && std::all_of(t.begin(), t.end(), [](char32_t r) { return r == kRule; });
}

// Cuts the decoration off the rows: the first loses everything up to the prompt and one blank
// after it, the others their first two cells. If nothing in the box is typed, the text is empty;
// otherwise all of it is kept, dim characters included.
InputBox boxText(const std::vector<cellLine>& box, std::u32string_view prompt) {
  std::vector<std::pair<cellLine::const_iterator, cellLine::const_iterator>> parts;
  for (std::size_t k = 0; k < box.size(); ++k) {
    const auto& line = box[k];
    auto from = line.begin();
    if (k == 0) {
      std::u32string rs = runes(line);
      if (auto p = rs.find(prompt); p != std::u32string::npos) {
        from = line.begin() + std::ptrdiff_t(p + prompt.size());
        // Only one blank belongs to the prompt; further spaces are part of the text.
        if (from != line.end() && blankRune(from->r)) ++from;
      }
    } else {
      from = line.begin() + std::ptrdiff_t(std::min<std::size_t>(2, line.size()));
    }
    parts.emplace_back(from, line.end());
  }
  bool has = false;
  std::vector<std::string> texts;
  for (auto& [a, b] : parts) {
    has = has || std::any_of(a, b, typed);
    texts.push_back(lineText(a, b));
  }
  return {true, has ? joinTrimmed(texts) : ""};
}

InputBox readClaude(const std::vector<cellLine>& lines, std::size_t start) {
  if (lines.size() < 2) return {};
  // Starts at the second-last line, so there is a line below every rule that is looked at.
  for (std::size_t i = lines.size() - 1; i-- > start;) {
    if (!isRule(lines[i])) continue;
    std::u32string next = runes(lines[i + 1]);
    std::u32string_view lead = next;
    while (!lead.empty() && lead.front() == U' ') lead.remove_prefix(1);
    std::u32string_view prompt;
    if (lead.starts_with(U"❯")) prompt = U"❯";
    else if (lead.starts_with(U"! ")) prompt = U"!";
    else continue;
    std::size_t bottom = i + 2;
    while (bottom < lines.size() && !isRule(lines[bottom])) ++bottom;
    // A hint line under the box may begin with "! " too: a rule above it
    // with no rule below is the box's bottom edge, so look further up.
    if (bottom >= lines.size()) continue;
    std::vector<cellLine> box(lines.begin() + std::ptrdiff_t(i + 1), lines.begin() + std::ptrdiff_t(bottom));
    InputBox got = boxText(box, prompt);
    // boxText cut the mark off with the prompt. It is put back so that "! ls" on screen is
    // returned as "!ls" and can be told from plain text.
    if (prompt == U"!") got.text = "!" + got.text;
    return got;
  }
  return {};
}

InputBox readCodex(const std::vector<cellLine>& lines, std::size_t start) {
  for (std::size_t i = lines.size(); i-- > start;) {
    // The line is not trimmed, so the mark counts only in the first column.
    if (!runes(lines[i]).starts_with(U"›")) continue;
    std::size_t end = i + 1;
    while (end < lines.size()) {
      const auto& l = lines[end];
      bool indented = l.size() >= 2 && l[0].r == U' ' && l[1].r == U' ';
      bool text = l.size() > 2 && std::any_of(l.begin() + 2, l.end(), typed);
      bool colored = std::any_of(l.begin(), l.end(), [](const cell& c) { return c.color && c.r != U' '; });
      // The box has no bottom edge, so it ends at the first row that is not indented by two
      // spaces, has no typed character after the indent, or shows a coloured character.
      if (!indented || blankLine(l) || !text || colored) break;
      ++end;
    }
    std::vector<cellLine> box(lines.begin() + std::ptrdiff_t(i), lines.begin() + std::ptrdiff_t(end));
    return boxText(box, U"›");
  }
  return {};
}

InputBox readOpencode(const std::vector<cellLine>& lines, std::size_t start) {
  for (std::size_t b = lines.size(); b-- > start;) {
    if (!trimmed(runes(lines[b])).starts_with(U"╹▀")) continue;
    // The border lines, top first, and the column of each one's "┃".
    std::vector<std::pair<std::size_t, std::size_t>> border;
    for (std::size_t i = b; i-- > start;) {
      const auto& l = lines[i];
      std::size_t c = 0;
      while (c < l.size() && blankRune(l[c].r)) ++c;
      if (c >= l.size() || l[c].r != U'┃') break;
      border.emplace_back(i, c);
    }
    // Too few rows for a box ends the search; it does not go on to a shape higher up.
    if (border.size() < 4) return {};
    std::reverse(border.begin(), border.end());
    const auto& edge = lines[b];
    // One past the last block of the bottom edge. Rows are cut there, so anything printed to the
    // right of the box stays out of the text.
    std::size_t right = 0;
    for (std::size_t k = 0; k < edge.size(); ++k)
      if (edge[k].r == U'▀') right = k + 1;
    bool has = false;
    std::vector<std::string> texts;
    // The first border row and the last two are not text: with four border rows, only the one at
    // index 1 is read.
    for (std::size_t k = 1; k + 2 < border.size(); ++k) {
      const auto& l = lines[border[k].first];
      std::size_t from = std::min(border[k].second + 3, l.size()), to = std::min(right, l.size());
      if (to <= from) {
        // A row too short to reach the text column still adds an empty line, so line breaks in the
        // text are kept.
        texts.emplace_back();
        continue;
      }
      auto a = l.begin() + std::ptrdiff_t(from), z = l.begin() + std::ptrdiff_t(to);
      has = has || std::any_of(a, z, typed);
      texts.push_back(lineText(a, z));
    }
    return {true, has ? joinTrimmed(texts) : ""};
  }
  return {};
}

// The lowest plain rule is the bottom edge and the next rule above it, plain or titled, is the
// top. Everything between them is the text, with no prompt to cut off.
InputBox readPi(const std::vector<cellLine>& lines, std::size_t start) {
  for (std::size_t b = lines.size(); b-- > start;) {
    if (!isRule(lines[b])) continue;
    std::optional<std::size_t> top;
    for (std::size_t i = b; i-- > start;)
      if (isRule(lines[i]) || piTitled(lines[i])) {
        top = i;
        break;
      }
    if (!top) return {};
    bool has = false;
    std::vector<std::string> texts;
    for (std::size_t i = *top + 1; i < b; ++i) {
      const auto& l = lines[i];
      std::string t = lineText(l.begin(), l.end());
      // With this hint between the rules the frame is showing something to navigate, so no input
      // box is reported.
      if (t.find("↑↓ navigate") != std::string::npos) return {};
      if (std::any_of(l.begin(), l.end(), typed) && !trimmed(runes(l)).empty()) has = true;
      texts.push_back(std::move(t));
    }
    return {true, has ? joinTrimmed(texts) : ""};
  }
  return {};
}

InputBox ReadInput(std::string_view screen, std::string_view agent) {
  auto lines = styledLines(screen);
  // tmux prints every row of the pane: a box near the top of a tall pane
  // stands far above the last line printed.
  while (!lines.empty() && blankLine(lines.back())) lines.pop_back();
  // With 50 lines left, start is 20 and the readers look at indexes 20 to 49; with 30 or fewer
  // they look at all of them.
  std::size_t start = lines.size() > kSearched ? lines.size() - kSearched : 0;
  if (agent == "claude") return readClaude(lines, start);
  if (agent == "codex") return readCodex(lines, start);
  if (agent == "opencode") return readOpencode(lines, start);
  if (agent == "pi") return readPi(lines, start);
  return {};
}

}  // namespace kelm::chat
