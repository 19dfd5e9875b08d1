#include "kelm/tui/cells.hpp"

#include <re2/re2.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <mutex>
#include <utility>

#include "kelm/base/utf8.hpp"

namespace kelm::tui {
namespace {

struct Range {
  char32_t lo, hi;
};

// East Asian Width W within U+2300 to U+2BFF.
constexpr std::array<Range, 34> kWideRanges = {{
    {0x231A, 0x231B}, {0x2329, 0x232A}, {0x23E9, 0x23EC}, {0x23F0, 0x23F0}, {0x23F3, 0x23F3}, {0x25FD, 0x25FE},
    {0x2614, 0x2615}, {0x2648, 0x2653}, {0x267F, 0x267F}, {0x2693, 0x2693}, {0x26A1, 0x26A1}, {0x26AA, 0x26AB},
    {0x26BD, 0x26BE}, {0x26C4, 0x26C5}, {0x26CE, 0x26CE}, {0x26D4, 0x26D4}, {0x26EA, 0x26EA}, {0x26F2, 0x26F3},
    {0x26F5, 0x26F5}, {0x26FA, 0x26FA}, {0x26FD, 0x26FD}, {0x2705, 0x2705}, {0x270A, 0x270B}, {0x2728, 0x2728},
    {0x274C, 0x274C}, {0x274E, 0x274E}, {0x2753, 0x2755}, {0x2757, 0x2757}, {0x2795, 0x2797}, {0x27B0, 0x27B0},
    {0x27BF, 0x27BF}, {0x2B1B, 0x2B1C}, {0x2B50, 0x2B50}, {0x2B55, 0x2B55},
}};

constexpr std::array<Range, 9> kWide = {{
    {0x1100, 0x115F},
    {0x2E80, 0xA4CF},
    {0xAC00, 0xD7A3},
    {0xF900, 0xFAFF},
    {0xFE30, 0xFE4F},
    {0xFF00, 0xFF60},
    {0xFFE0, 0xFFE6},
    {0x1F000, 0x1FAFF},
    {0x20000, 0x3FFFD},
}};

bool in(char32_t c, const auto& ranges) {
  return std::any_of(ranges.begin(), ranges.end(), [c](const Range& r) { return c >= r.lo && c <= r.hi; });
}

bool control(char32_t c) { return c < 32 || c == 127; }

}  // namespace

Char decodeAt(std::string_view s, std::size_t i) {
  std::size_t n = utf8_step(s, i);
  auto b = [&](std::size_t k) { return char32_t(static_cast<unsigned char>(s[i + k])); };
  if (n == 1) {
    char32_t c = b(0);
    return {c < 0x80 ? c : char32_t(0xFFFD), 1};
  }
  char32_t cp = b(0) & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (b(k) & 0x3F);
  return {cp, n};
}

int runeCells(char32_t c) {
  if ((c >= 0x1160 && c <= 0x11FF) || u_charType(UChar32(c)) == U_NON_SPACING_MARK) return 0;
  if (in(c, kWide)) return 2;
  if (c >= 0x2300 && c <= 0x2BFF) return in(c, kWideRanges) ? 2 : 1;
  return 1;
}

std::size_t cells(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    Char ch = decodeAt(s, i);
    n += std::size_t(runeCells(ch.cp));
    i += ch.len;
  }
  return n;
}

const re2::RE2& ansiPattern() {
  // Compiled on the first frame, not at program start: the same program runs
  // as a hook on every agent event and never needs it there.
  static const re2::RE2* re = new re2::RE2(R"(\x1b(\[[0-9;?]*[ -/]*[@-~]|\][^\x07\x1b]*(\x07|\x1b\\)|[@-Z\\-_]))");
  return *re;
}

std::string stripAnsi(std::string_view s) {
  if (s.find('\x1b') == std::string_view::npos) return std::string(s);
  std::string out(s);
  re2::RE2::GlobalReplace(&out, ansiPattern(), "");
  return out;
}

std::size_t visibleCells(std::string_view s) { return cells(stripAnsi(s)); }

std::string clean(std::string_view s) {
  std::string plain = stripAnsi(s);
  std::string out;
  out.reserve(plain.size());
  for (std::size_t i = 0; i < plain.size();) {
    Char ch = decodeAt(plain, i);
    bool drop = ch.cp < 32 || ch.cp == 127 || (ch.cp >= 0x80 && ch.cp <= 0x9F);
    if (!drop) out.append(plain, i, ch.len);
    i += ch.len;
  }
  return out;
}

std::string lowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    Char ch = decodeAt(s, i);
    if (ch.cp < 0x80)
      out += char(std::tolower(int(ch.cp)));
    else if (ch.cp == 0xFFFD && ch.len == 1)
      out += s[i];
    else
      utf8_append(out, char32_t(u_tolower(UChar32(ch.cp))));
    i += ch.len;
  }
  return out;
}

std::string fit(std::string_view s, int width) {
  if (width <= 0) return "";
  int total = 0;
  for (std::size_t i = 0; i < s.size();) {
    Char ch = decodeAt(s, i);
    total += runeCells(ch.cp);
    i += ch.len;
  }
  int limit = total > width ? width - 1 : width;
  std::string out;
  int used = 0;
  for (std::size_t i = 0; i < s.size();) {
    Char ch = decodeAt(s, i);
    int c = runeCells(ch.cp);
    if (used + c > limit) break;
    if (control(ch.cp))
      out += ' ';
    else
      out.append(s, i, ch.len);
    used += c;
    i += ch.len;
  }
  if (total > width) {
    out += "…";
    ++used;
  }
  if (used < width) out.append(std::size_t(width - used), ' ');
  return out;
}

std::vector<int> widths(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows,
                        int total) {
  std::vector<int> w;
  w.reserve(headers.size());
  for (const auto& h : headers) w.push_back(int(cells(h)));
  for (const auto& row : rows)
    for (std::size_t k = 0; k < w.size() && k < row.size(); ++k)
      w[k] = std::max(w[k], std::min(std::max(total, 0), int(cells(row[k]))));
  if (w.empty()) return w;
  auto used = [&] {
    int n = int(w.size()) - 1;
    for (int x : w) n += x;
    return n;
  };
  while (used() > total) {
    auto widest = std::max_element(w.begin(), w.end());
    if (*widest <= 3) break;
    --*widest;
  }
  if (int left = total - used(); left > 0) w.back() += left;
  return w;
}

std::vector<std::string> wrapCells(const std::vector<std::string>& lines, int width) {
  if (width <= 0) return lines;
  std::vector<std::string> out;
  for (const auto& line : lines) {
    std::string piece;
    int used = 0;
    for (std::size_t i = 0; i < line.size();) {
      Char ch = decodeAt(line, i);
      int c = runeCells(ch.cp);
      if (used + c > width && !piece.empty()) {
        out.push_back(std::move(piece));
        piece.clear();
        used = 0;
      }
      piece.append(line, i, ch.len);
      used += c;
      i += ch.len;
    }
    out.push_back(std::move(piece));
  }
  return out;
}

}  // namespace kelm::tui
