#include "kelm/tui/cells.hpp"

#include <gtest/gtest.h>

#include "kelm/base/utf8.hpp"
#include "kelm/tui/keys.hpp"

namespace kelm::tui {
namespace {

TEST(Cells, RuneCellsFollowsTheTables) {
  struct Case {
    char32_t c;
    int cells;
  } cases[] = {
      {U'a', 1},    {0x07, 1},    {0x0301, 0},  {0x1160, 0},  {0x11FF, 0},  {0x1100, 2}, {0x115F, 2},
      {0x2E80, 2},  {U'日', 2},   {0xAC00, 2},  {0xD7A3, 2},  {0xFF01, 2},  {0xFFE6, 2}, {0x1F000, 2},
      {0x1F600, 2}, {0x1FA70, 2}, {0x1FAFF, 2}, {0x1FB00, 1}, {0x20000, 2}, {0x231A, 2}, {0x2329, 2},
      {0x2300, 1},  {0x23F0, 2},  {0x23F1, 1},  {0x2614, 2},  {0x2705, 2},  {0x2706, 1}, {0x2B50, 2},
      {0x2B55, 2},  {0x2BFF, 1},  {0x200D, 1},  {U'é', 1},    {U'─', 1},    {U'█', 1},   {0xFE0F, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(runeCells(c.c), c.cells) << std::hex << uint32_t(c.c);
  EXPECT_EQ(cells("日本a"), 5u);
  EXPECT_EQ(visibleCells("\x1b[38;5;51mab\x1b[0m"), 2u);
}

TEST(Cells, FitCutsAndPads) {
  struct Case {
    const char* in;
    int width;
    const char* out;
  } cases[] = {
      {"hello", 3, "he…"}, {"ab", 4, "ab  "}, {"日本", 3, "日…"}, {"a\tb", 3, "a b"},
      {"abc", 3, "abc"},   {"abc", 0, ""},    {"abc", -2, ""},    {"日本", 4, "日本"},
  };
  for (const auto& c : cases) EXPECT_EQ(fit(c.in, c.width), c.out) << c.in << " " << c.width;
}

TEST(Cells, WidthsShareTheLine) {
  // A wide cell takes the room the line has.
  std::string wide(100, 'x');
  auto w = widths({"A", "BB"}, {{wide, "y"}}, 200);
  EXPECT_EQ(w[0], 100);
  EXPECT_EQ(w[1], 200 - 100 - 1);
  w = widths({"A", "BB"}, {{std::string(300, 'x'), "y"}}, 200);
  EXPECT_EQ(w, (std::vector<int>{197, 2}));
  // Too narrow for all: every column stops at 3 cells.
  w = widths({"AAAAAA", "BBBBBB", "CCCCCC"}, {}, 5);
  EXPECT_EQ(w, (std::vector<int>{3, 3, 3}));
  // The widest shrinks first, the first of equal ones.
  w = widths({"AAAA", "BBBBBB"}, {}, 9);
  EXPECT_EQ(w, (std::vector<int>{4, 4}));
}

TEST(Cells, WrapCellsCutsAtCharacters) {
  EXPECT_EQ(wrapCells({"0123456789"}, 4), (std::vector<std::string>{"0123", "4567", "89"}));
  EXPECT_EQ(wrapCells({"日本語"}, 3), (std::vector<std::string>{"日", "本", "語"}));
  EXPECT_EQ(wrapCells({"", "ab"}, 4), (std::vector<std::string>{"", "ab"}));
  EXPECT_EQ(wrapCells({"abc"}, 0), (std::vector<std::string>{"abc"}));
}

TEST(Cells, CleanRemovesWhatCouldSteerTheTerminal) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\x1b]0;owned\x07work", "work"},
      {"\x1b]2;t\x1b\\a b&c", "a b&c"},
      {"\x1b[31mred\x1b[0m", "red"},
      {"a\x1b"
       "cb",
       "acb"},  // not an escape of the pattern: the escape alone goes
      {"tab\there\r\n", "tabhere"},
      {"del\x7f", "del"},
      {"c1\xc2\x9b"
       "31m",
       "c131m"},
      {"né 日本", "né 日本"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean(c.in), c.out) << c.in;
  EXPECT_EQ(stripAnsi("\x1b[1;5Hx\x1bMy"), "xy");
  EXPECT_EQ(lowerText("ÉCOLE Ab"), "école ab");
}

TEST(Keys, SplitKeysDecodesBytesAndSequences) {
  using V = std::vector<std::string>;
  struct Case {
    std::string in;
    V keys;
  } cases[] = {
      {"\x1b[A", {"up"}},
      {"\x1bOA", {"up"}},
      {"\x1b[6~", {"pgdn"}},
      {"\x1b[1;5C", {"right"}},
      {"\x1b[15~", {}},
      {"\x1b[5;2~", {"pgup"}},
      {"\x1b[", {"esc"}},
      {"\x1b[12", {"esc"}},
      {"\x1bx", {"esc", "x"}},
      {"\x1b", {"esc"}},
      {"\r\n", {"enter", "enter"}},
      {std::string("a\0b", 3), {"a", "b"}},
      {"é", {"é"}},
      {"\xff", {"\xEF\xBF\xBD"}},
      {"\x7f\x08\x03\x12\x17\x15\x02\x06\x04\x0c\t",
       {"backspace", "backspace", "ctrl-c", "ctrl-r", "ctrl-w", "ctrl-u", "ctrl-b", "ctrl-f", "ctrl-d", "ctrl-l",
        "tab"}},
      {"\x1a", {}},
      {"jk\x1b[Bq", {"j", "k", "down", "q"}},
      {"\x1b[Z\x1b[3~\x1b[H\x1b[4~", {"backtab", "delete", "home", "end"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitKeys(c.in), c.keys) << c.in;
}

}  // namespace
}  // namespace kelm::tui
