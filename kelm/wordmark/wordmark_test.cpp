#include "kelm/wordmark/wordmark.hpp"

#include <gtest/gtest.h>

namespace {

// Visible cells: escape sequences left out, each UTF-8 character one cell.
std::size_t cells(const std::string& s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b') {
      while (i < s.size() && s[i] != 'm') ++i;
      continue;
    }
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++n;
  }
  return n;
}

TEST(Wordmark, NineRowsWithinTheBanner) {
  auto lines = kelm::wordmark::Lines();
  ASSERT_EQ(lines.size(), 9u);
  std::size_t width = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i >= 7) {
      EXPECT_EQ(lines[i], "") << i;  // no descenders in this word
      continue;
    }
    ASSERT_TRUE(lines[i].starts_with("  ")) << i;
    EXPECT_LE(cells(lines[i]) - 2, 56u) << i;
    if (width == 0) width = cells(lines[i]);
    EXPECT_EQ(cells(lines[i]), width) << i;
    EXPECT_NE(lines[i].find("\x1b[38;5;117m"), std::string::npos);
    EXPECT_TRUE(lines[i].ends_with("\x1b[0m"));
  }
}

}  // namespace
