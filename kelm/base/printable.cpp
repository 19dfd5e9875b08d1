/*
 * Filters and measures UTF-8 byte by byte, without validating it. Code points are counted by
 * skipping continuation bytes, which have the form 10xxxxxx.
 */
#include "kelm/base/printable.hpp"

namespace kelm {

bool controlPoint(char32_t c) { return c < 32 || (c >= 127 && c < 160); }

std::string printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 32 || c == 127) continue;
    // U+0080 to U+009F arrive as C2 80 to C2 9F; some terminals obey them.
    if (c == 0xC2 && i + 1 < s.size()) {
      auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9F) {
        ++i;
        continue;
      }
    }
    out += char(c);
  }
  return out;
}

std::size_t codePoints(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string firstPoints(std::string_view s, std::size_t n) {
  std::size_t i = 0, seen = 0;
  for (; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Stopping at the start of the following point keeps the last one whole: n = 1 on "éa"
      // returns both bytes of "é".
      if (seen == n) break;
      ++seen;
    }
  return std::string(s.substr(0, i));
}

}  // namespace kelm
