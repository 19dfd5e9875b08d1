/*
 * Reads UTF-8 one code point at a time for trimming and case mapping. decode is the base of both
 * and gives the length of each step, so text with invalid bytes is still walked to its end.
 */
#include "kelm/docs/text.hpp"

#include <unicode/uchar.h>

#include "kelm/base/utf8.hpp"

namespace kelm::docs::text {

// i must lie inside s. In a two-byte sequence the mask is 0xFF >> 3, or 0x1F, so C3 A9 gives 3,
// then 3 << 6 | 0x29, which is U+00E9.
char32_t decode(std::string_view s, std::size_t i, std::size_t* len) {
  std::size_t n = utf8_step(s, i);
  *len = n;
  auto b = static_cast<unsigned char>(s[i]);
  if (n == 1) return b < 0x80 ? char32_t(b) : char32_t(0xFFFD);
  char32_t c = b & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return c;
}

bool isSpace(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return u_isUWhiteSpace(UChar32(c));
}

bool isControl(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string_view trim(std::string_view s) {
  std::size_t start = 0, end = 0, n = 0;
  bool seen = false;
  for (std::size_t i = 0; i < s.size(); i += n) {
    char32_t c = decode(s, i, &n);
    if (isSpace(c)) continue;
    if (!seen) start = i, seen = true;
    // Moves on with every character that is not white space, so at the end it lies just past the
    // last one.
    end = i + n;
  }
  return seen ? s.substr(start, end - start) : std::string_view();
}

namespace {

template <class Map>
std::string mapped(std::string_view s, Map map) {
  // The result can differ from s in length, since a mapped letter may need more or fewer bytes.
  std::string out;
  out.reserve(s.size());
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += n) {
    char32_t c = decode(s, i, &n);
    if (c < 0x80) out += char(c >= 'A' && c <= 'Z' ? c + 32 : c);
    else if (n == 1) out += s[i];  // an invalid byte stays itself
    else utf8_append(out, char32_t(map(UChar32(c))));
  }
  return out;
}

}  // namespace

std::string fold(std::string_view s) {
  return mapped(s, [](UChar32 c) { return u_foldCase(c, U_FOLD_CASE_DEFAULT); });
}

std::string lower(std::string_view s) {
  return mapped(s, [](UChar32 c) { return u_tolower(c); });
}

}  // namespace kelm::docs::text
