// Scrollback, reflow, selection and find.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/term/search.hpp"
#include "desktop/term/terminal.hpp"

namespace term {
namespace {

// Takes each row's text without its trailing spaces, so padding never matters in a comparison. A
// blank row still gives an empty string, which keeps one entry per screen row.
std::vector<std::string> screen(const Terminal& t) {
  std::vector<std::string> out;
  for (int r = 0; r < t.rows(); ++r) {
    std::string s;
    for (const auto& c : t.grid().row(r).cells) t.append_cell_text(s, c);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    out.push_back(s);
  }
  return out;
}

// Walks from line(-history_size()), the oldest, up to line(-1), so entries read top to bottom like
// the screen's.
std::vector<std::string> history(const Terminal& t) {
  std::vector<std::string> out;
  for (int i = -static_cast<int>(t.grid().history_size()); i < 0; ++i) {
    std::string s;
    for (const auto& c : t.grid().line(i).cells) t.append_cell_text(s, c);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    out.push_back(s);
  }
  return out;
}

using Lines = std::vector<std::string>;

TEST(Reflow, SoftWrappedLinesRejoinAndTheCursorStaysOnItsCharacter) {
  Terminal t(20, 5);
  t.feed(std::string(10, 'a') + std::string(10, 'b') + std::string(10, 'c') + "\r\nshort\r\n");
  // The 30 joined cells now need three rows, and with "short", the cursor's row and the blank one
  // below it that makes six for a height of five. The blank row is dropped, so nothing is pushed
  // to the history.
  t.resize(10, 5);
  EXPECT_EQ(screen(t), (Lines{"aaaaaaaaaa", "bbbbbbbbbb", "cccccccccc", "short", ""}));
  EXPECT_EQ(t.cursor().row, 4);
  EXPECT_EQ(t.cursor().col, 0);
  EXPECT_TRUE(history(t).empty()) << "blank rows below the cursor go first";
  t.resize(20, 5);
  EXPECT_EQ(screen(t), (Lines{std::string(10, 'a') + std::string(10, 'b'), std::string(10, 'c'), "short", "", ""}));
  EXPECT_EQ(t.cursor().row, 3);
  EXPECT_EQ(t.cursor().col, 0);
}

TEST(Reflow, RowsGoToHistoryAndComeBack) {
  Terminal t(10, 3);
  t.feed("1234567890abcdefghij\r\nX");
  // Twenty characters cut at 5 give four rows, and X makes five; the screen holds three, so the
  // top two leave for the history.
  t.resize(5, 3);
  EXPECT_EQ(history(t), (Lines{"12345", "67890"}));
  EXPECT_EQ(screen(t), (Lines{"abcde", "fghij", "X"}));
  EXPECT_EQ(t.cursor().row, 2);
  EXPECT_EQ(t.cursor().col, 1);
  // The history rows kept their wrapped flag, which is what lets them join the screen's rows
  // again.
  t.resize(10, 3);
  EXPECT_TRUE(history(t).empty());
  EXPECT_EQ(screen(t), (Lines{"1234567890", "abcdefghij", "X"}));

  // A taller screen brings history lines back; a wide character never splits.
  Terminal w(6, 2);
  // The literal is split before "cd" because c and d are hex digits and would be read as part of
  // the \xad escape.
  w.feed("ab\xe4\xb8\xad" "cd\xe4\xb8\xad\r\nz");
  w.resize(5, 2);
  EXPECT_EQ(history(w), (Lines{"ab\xe4\xb8\xad" "c"}));
  EXPECT_EQ(screen(w), (Lines{"d\xe4\xb8\xad", "z"}));
  w.resize(5, 4);
  EXPECT_TRUE(history(w).empty());
  EXPECT_EQ(screen(w), (Lines{"ab\xe4\xb8\xad" "c", "d\xe4\xb8\xad", "z", ""}));

  // The alternate screen is cut, not reflowed.
  Terminal a(10, 3);
  a.feed("\x1b[?1049h1234567890");
  // Reflow would have put "67890" on the second row; here those cells are lost.
  a.resize(5, 3);
  EXPECT_EQ(screen(a), (Lines{"12345", "", ""}));
}

TEST(Scrollback, IsBoundedAndTheViewStaysOnItsText) {
  Terminal t(10, 2, Options{.scrollback = 5});
  for (int i = 0; i < 4; ++i) t.feed("l" + std::to_string(i) + "\r\n");
  // Four lines on two rows have pushed three into the history, so 2 is in range. It must not be 0,
  // since a view at the live screen does not move with its text.
  t.grid().set_display_offset(2);
  t.feed("more\r\n");
  EXPECT_EQ(t.grid().display_offset(), 3u);
  // Ten more pushes overrun the limit of 5, so the offset has to be clamped along with the
  // history.
  for (int i = 0; i < 10; ++i) t.feed("x\r\n");
  EXPECT_EQ(t.grid().history_size(), 5u);
  EXPECT_LE(t.grid().display_offset(), 5u);
}

TEST(Selection, KindsAndCopiedText) {
  Terminal t(12, 4);
  t.feed("foo bar(baz)\r\nwrapped line here\r\n  end   ");
  struct Case {
    SelectionKind kind;
    Point a, b;
    std::string want;
  };
  // The first text fills row 0 exactly, and the second wraps at column 12 into "wrapped line" and
  // " here" on rows 1 and 2. Simple and Line selections join that wrap without a newline, while
  // Block cuts columns 0 to 2 from each row and breaks after each one.
  const std::vector<Case> cases = {
      {SelectionKind::Simple, {0, 0}, {0, 2, true}, "foo"},
      {SelectionKind::Simple, {0, 4}, {3, 4, true}, "bar(baz)\nwrapped line here\n  end"},
      {SelectionKind::Word, {0, 9}, {0, 9, true}, "baz"},
      {SelectionKind::Word, {0, 7}, {0, 7, true}, "("},
      {SelectionKind::Word, {1, 8}, {1, 8, true}, "line"},
      {SelectionKind::Line, {3, 0}, {3, 0, true}, "  end"},
      {SelectionKind::Line, {2, 2}, {2, 2, true}, "wrapped line here"},
      {SelectionKind::Line, {1, 3}, {1, 3, true}, "wrapped line here"},
      {SelectionKind::Block, {0, 0}, {2, 2, true}, "foo\nwra\n he"},
  };
  for (const auto& c : cases) {
    t.set_selection(Selection{c.kind, c.a, c.b});
    EXPECT_EQ(t.selection_text(), c.want) << "kind " << int(c.kind) << " at " << c.a.line << "," << c.a.col;
  }
}

TEST(Selection, MovesWithScrollingAndClearsWhenItsTextGoes) {
  Terminal t(10, 3, Options{.scrollback = 2});
  t.feed("one\r\ntwo\r\nthree");
  t.set_selection(Selection{SelectionKind::Simple, {0, 0}, {0, 2, true}});
  t.feed("\r\nfour");
  ASSERT_TRUE(t.selection());
  EXPECT_EQ(t.selection()->start.line, -1);
  EXPECT_EQ(t.selection_text(), "one");
  // Two more scrolls would put "one" at line -3, but the scrollback holds only 2.
  t.feed("\r\nfive\r\nsix");
  EXPECT_FALSE(t.selection()) << "its line left the history";

  t.set_selection(Selection{SelectionKind::Simple, {1, 0}, {1, 2, true}});
  t.feed("\x1b[2;2Hx");
  EXPECT_FALSE(t.selection()) << "a selected cell was written";
  t.set_selection(Selection{SelectionKind::Simple, {1, 0}, {1, 2, true}});
  t.feed("\x1b[?1049h");
  EXPECT_FALSE(t.selection()) << "the screen switched";
}

TEST(Search, OlderAndNewerWrapRoundTheBuffer) {
  Terminal t(10, 3, Options{.scrollback = 100});
  t.feed("alpha one\r\nbeta\r\ngamma one\r\n" + std::string(10, '-') + "one\r\nlast");
  // Screen: "----------" wrapped into "one", then "last"; history holds the rest.
  auto m = find(t, "one", Direction::Older, Point{2, 9});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->start, (Point{1, 0}));
  EXPECT_EQ(m->end, (Point{1, 2}));
  // Starting from a match's own start must step past it, or repeated searches would stay on the
  // same match.
  m = find(t, "one", Direction::Older, m->start);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->start, (Point{-1, 6}));
  m = find(t, "-o", Direction::Older, Point{2, 9});
  ASSERT_TRUE(m) << "a match across a soft wrap";
  EXPECT_EQ(m->start, (Point{0, 9}));
  EXPECT_EQ(m->end, (Point{1, 0}));
  m = find(t, "one", Direction::Newer, Point{1, 0});
  ASSERT_TRUE(m) << "wraps round to the oldest";
  EXPECT_EQ(m->start, (Point{-3, 6}));
  EXPECT_FALSE(find(t, "absent", Direction::Newer, Point{0, 0}));
  EXPECT_FALSE(find(t, "(", Direction::Newer, Point{0, 0})) << "a bad pattern finds nothing";
}

}  // namespace
}  // namespace term
