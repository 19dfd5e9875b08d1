#pragma once
// Offsets in UTF-16 code units, as input methods count them, over UTF-8
// text: four-byte characters are two units, every other character one.

#include <cstddef>
#include <string>
#include <string_view>

namespace ui {

inline size_t utf8_char_len(unsigned char c) { return c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4; }

inline size_t utf16_length(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    size_t l = utf8_char_len(static_cast<unsigned char>(s[i]));
    n += l == 4 ? 2 : 1;
    i += l;
  }
  return n;
}

// The byte offset where `units` code units of s end (within a surrogate
// pair: its start); the end of s past its length.
inline size_t utf16_to_byte(std::string_view s, size_t units) {
  size_t i = 0, n = 0;
  while (i < s.size()) {
    size_t l = utf8_char_len(static_cast<unsigned char>(s[i]));
    size_t w = l == 4 ? 2 : 1;
    if (n + w > units) break;
    n += w;
    i += l;
  }
  return std::min(i, s.size());
}

inline size_t byte_to_utf16(std::string_view s, size_t byte) { return utf16_length(s.substr(0, std::min(byte, s.size()))); }

}  // namespace ui
