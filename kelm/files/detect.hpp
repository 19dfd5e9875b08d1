#pragma once
// Telling file bytes apart: a picture, text (decoded, with its encoding and a
// language label) or neither. Pure functions of a buffer and a name.

#include <string>
#include <string_view>
#include <utility>

namespace kelm::files {

// The picture type of the bytes, or "" when they are none of the known kinds.
std::string ImageType(std::string_view bytes, std::string_view name);

struct Decoded {
  std::string text;      // UTF-8
  std::string encoding;  // "utf-8", "utf-16le", "utf-16be" or "latin-1"
  bool is_text = false;
};
// truncated: the buffer is the head of a longer file, so a character cut at
// its end must not make the whole buffer fail.
Decoded Decode(std::string_view bytes, bool truncated);

// The language label of a file name, or "".
std::string Language(std::string_view name);

// Whether the bytes are valid UTF-8 as they are.
bool ValidUTF8(std::string_view bytes);

namespace internal {
std::string_view validPrefix(std::string_view bytes, bool truncated);
// (little-endian, big-endian)
std::pair<bool, bool> zeroPattern(std::string_view bytes);
std::string utf16Text(std::string_view bytes, bool bigEndian);
}  // namespace internal

}  // namespace kelm::files
