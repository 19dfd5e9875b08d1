/*
 * Checks counting, cutting and writing of UTF-8 at the edges: bad or cut sequences, character
 * boundaries, and the first and last code point of each encoded length.
 */
#include "kelm/base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelm {
namespace {

TEST(Utf8, CountsCodePointsAndInvalidBytesAsOne) {
  struct Case {
    std::string text;
    std::size_t length;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"h\xC3\xA9llo", 5},             // é
      {"\xE2\x80\xA6", 1},             // …
      {"\xF0\x9F\x98\x80x", 2},        // an emoji and x
      {"\xFF", 1},                     // never valid
      {"a\xC3", 2},                    // cut sequence at the end
      {"\xC0\xAF", 2},                 // overlong "/"
      {"\xE0\x80\xAF", 3},             // overlong three bytes
      {"\xED\xA0\x80", 3},             // a surrogate
      {"\xF4\x90\x80\x80", 4},         // past U+10FFFF
      {"\xE2\x80z", 3},                // broken continuation
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_length(c.text), c.length) << c.text;
}

TEST(Utf8, PrefixKeepsWholeCharacters) {
  // The characters take 1, 2, 3, 1 and 1 bytes, so the prefixes end at 1, 3, 6, 7 and 8. The
  // literal is split because \xFFb would be read as one hex escape.
  std::string s = "a\xC3\xA9\xE2\x80\xA6\xFF" "b";
  EXPECT_EQ(utf8_prefix(s, 0), 0u);
  EXPECT_EQ(utf8_prefix(s, 1), 1u);
  EXPECT_EQ(utf8_prefix(s, 2), 3u);
  EXPECT_EQ(utf8_prefix(s, 3), 6u);
  EXPECT_EQ(utf8_prefix(s, 4), 7u);
  EXPECT_EQ(utf8_prefix(s, 5), 8u);
  EXPECT_EQ(utf8_prefix(s, 99), s.size());
}

TEST(Utf8, AppendWritesEachLengthAtItsBounds) {
  // The zero byte is given its length, as a view made from the pointer alone would be empty.
  const struct {
    char32_t cp;
    std::string_view bytes;
  } cases[] = {
      {0x0, std::string_view("\0", 1)}, {0x7F, "\x7F"},         {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},              {0x800, "\xE0\xA0\x80"}, {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},    {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    // Starting with a letter shows that the bytes are added after existing text.
    std::string out = "a";
    utf8_append(out, c.cp);
    EXPECT_EQ(out.substr(1), c.bytes) << std::hex << uint32_t(c.cp);
    EXPECT_EQ(utf8_step(out, 1), c.bytes.size()) << std::hex << uint32_t(c.cp);
  }
}

}  // namespace
}  // namespace kelm

