// The width table held against the C library it was generated from.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cwchar>
#include <string>

#include "desktop/term/width.hpp"

namespace term {
namespace {

std::string fmt_hex(char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
  return buf;
}

TEST(Width, EveryCodePointTakesWhatWcwidthGives) {
  const char* was = std::setlocale(LC_CTYPE, nullptr);
  const std::string saved = was ? was : "C";
  ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr) << "the C.UTF-8 locale is needed";
  int differences = 0;
  std::string first;
  for (char32_t c = 1; c <= 0x10ffff; ++c) {
    if (c >= 0xd800 && c <= 0xdfff) continue;
    const int libc = ::wcwidth(static_cast<wchar_t>(c));
    // What wcwidth calls unprintable still shows, in one cell.
    const int want = libc < 0 ? 1 : libc;
    if (char_width(c) == want) continue;
    if (++differences <= 5) first += fmt_hex(c) + " ours " + std::to_string(char_width(c)) + " wcwidth " + std::to_string(libc) + "\n";
  }
  std::setlocale(LC_CTYPE, saved.c_str());
  EXPECT_EQ(differences, 0) << "the first differences (scripts/term-widths writes the table anew):\n" << first;
}

}  // namespace
}  // namespace term
