#pragma once
// Offsets in UTF-16 code units, as input methods count them, over UTF-8
// text: four-byte characters are two units, every other character one.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace ui {

inline size_t utf8_char_len(unsigned char c) { return c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4; }

// A place in s that a count from its start passes: its byte and the units
// before it.
struct Utf16Place {
  size_t byte = 0, units = 0;
};

// The count on from such a place over the characters that start before
// byte `to`: where it stops (at `to`, or past it when a character reaches
// over it), with its units.
inline Utf16Place utf16_count(std::string_view s, Utf16Place from, size_t to) {
  while (from.byte < to) {
    size_t l = utf8_char_len(static_cast<unsigned char>(s[from.byte]));
    from.units += l == 4 ? 2 : 1;
    from.byte += l;
  }
  return from;
}

// The count on from such a place until `units` units would be passed
// (within a surrogate pair: before it) or s ends (past its end when its
// last character is cut short).
inline Utf16Place utf16_seek(std::string_view s, Utf16Place from, size_t units) {
  while (from.byte < s.size()) {
    size_t l = utf8_char_len(static_cast<unsigned char>(s[from.byte]));
    size_t w = l == 4 ? 2 : 1;
    if (from.units + w > units) break;
    from.units += w;
    from.byte += l;
  }
  return from;
}

inline size_t utf16_length(std::string_view s) { return utf16_count(s, {}, s.size()).units; }

// The byte offset where `units` code units of s end (within a surrogate
// pair: its start); the end of s past its length.
inline size_t utf16_to_byte(std::string_view s, size_t units) { return std::min(utf16_seek(s, {}, units).byte, s.size()); }

inline size_t byte_to_utf16(std::string_view s, size_t byte) { return utf16_count(s, {}, std::min(byte, s.size())).units; }

}  // namespace ui
