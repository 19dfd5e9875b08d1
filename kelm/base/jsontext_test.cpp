/*
 * Checks escape_markup against a table of inputs, from empty text to neighbouring marks and
 * embedded NUL bytes.
 */
#include "kelm/base/jsontext.hpp"

#include <gtest/gtest.h>

namespace {

TEST(JsonText, EscapeMarkup) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"<", "\\u003c"},
      {"<>&", "\\u003c\\u003e\\u0026"},
      {"a<b", "a\\u003cb"},
      {"<b>x</b> & y&", "\\u003cb\\u003ex\\u003c/b\\u003e \\u0026 y\\u0026"},
      {std::string("a\0<\0", 4), std::string("a\0\\u003c\0", 9)},
  };
  // Whole std::strings are compared, so bytes after a NUL count too.
  for (const auto& c : cases) EXPECT_EQ(kelm::escape_markup(c.in), c.want) << c.in;
}

}  // namespace
