// The what's-new digest: titles, notes and changes through the terminal
// Markdown renderer behind the bar indent, dates right-aligned by cells.
#include <gtest/gtest.h>

#include <ctime>

#include "kelm/cli/upkeep.hpp"
#include "kelm/termmd/termmd.hpp"
#include "kelm/upgrade/upgrade.hpp"

namespace {

using kelm::upgrade::Release;

// The two releases take different paths: the first has notes, so its changes are only counted,
// while the second has changes alone and gets them listed. Neither has a date.
std::vector<Release> releases() {
  Release a;
  a.Version = "0.4.2";
  a.Title = "Fix [x] and `y`";
  a.Notes = "**bold** notes";
  a.Changes = {"a", "b", "c"};
  Release b;
  b.Version = "0.4.1";
  b.Changes = {"x*y_z", "[w] `v`"};
  return {a, b};
}

TEST(WhatsNew, RendersMarkdownBehindTheBar) {
  EXPECT_EQ(kelm::cli::renderWhatsNew(releases(), "0.4.0", "0.4.2", 80, false),
            "\n  What's new since 0.4.0\n  2 releases · all at https://varlith.dev/kelm/changelog\n"
            "\n  [0.4.2]  you're on this one\n"
            "  │ Fix [x] and `y`\n"
            "  │\n  │ bold notes\n"
            "  │\n  │ 3 changes in this release\n"
            "\n  [0.4.1]\n"
            "  │ • x*y_z\n  │ • [w] `v`\n"
            "\n");
  std::string colour = kelm::cli::renderWhatsNew(releases(), "0.4.0", "0.4.2", 80, true);
  // Bold from the notes must arrive as an escape sequence, with no asterisks left over from the
  // notes or from the title's own wrapping.
  EXPECT_NE(colour.find("\x1b[1mbold\x1b[0m notes"), std::string::npos) << colour;
  EXPECT_EQ(colour.find("**"), std::string::npos) << colour;
  EXPECT_NE(colour.find("  \x1b[2m\x1b[36m│\x1b[0m \x1b[1mFix [x] and `y`\x1b[0m\n"), std::string::npos) << colour;
}

TEST(WhatsNew, DatesEndAtTheWidthWhateverTheEscapes) {
  auto rs = releases();
  rs[0].Date = "2026-03-01T12:00:00Z";
  std::time_t t = 1772366400;  // that time
  // Local time, as in the renderer, so the expected day holds in any time zone.
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char day[16];
  std::strftime(day, sizeof day, "%Y-%m-%d", &tm);
  for (bool colour : {false, true}) {
    std::string text = kelm::cli::renderWhatsNew(rs, "0.4.0", "0.4.2", 60, colour);
    auto at = text.find(day);
    ASSERT_NE(at, std::string::npos) << text;
    // Cuts out the whole line holding the date. Measured in cells it must be 60 wide with and
    // without colour, though the byte lengths differ.
    auto start = text.rfind('\n', at) + 1, end = text.find('\n', at);
    EXPECT_EQ(kelm::termmd::Width(text.substr(start, end - start)), 60) << colour;
  }
}

TEST(WhatsNew, EscapesWhatMarkdownWouldTake) {
  // The input's own backslash is doubled, and the closing bracket stays as it was.
  EXPECT_EQ(kelm::cli::escapeMD("a\\b*c_d`e[f]"), "a\\\\b\\*c\\_d\\`e\\[f]");
}

}  // namespace
