// What real programs send, through desk-term grid: clears that keep the
// screen in the history, widths as tmux lays them out, wraps, the reverse
// screen, protected characters, underline colours, links and the smaller
// modes; each case is a script and, line by line, what its answers hold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelm/base/subprocess.hpp"

namespace {

// One run of desk-term: the grid's size, the commands it reads and the answers expected from it.
struct Case {
  std::string name;
  int cols, rows;
  // A real newline ends a command, while a doubled backslash reaches desk-term as an escape for
  // feedx to decode. feedx and options print no line, so want has entries only for the other
  // commands, in script order.
  std::string script;
  // For each line desk-term answers, the pieces it must hold.
  std::vector<std::vector<std::string>> want;
};

// Builds a fragment without the outer braces, to be found inside a longer answer: 2 gives
// "lines":["",""] and 0 gives an empty array.
std::string blank_lines(int n) {
  std::string s = R"("lines":[)";
  for (int i = 0; i < n; ++i) s += i ? R"(,"")" : R"("")";
  return s + "]";
}

// Starts a new process for each case, so no screen, mode or history carries over from the one
// before.
std::vector<std::string> run_desk_term(const Case& c) {
  kelm::RunOptions o;
  o.argv = {DESK_TERM, "grid", "--cols", std::to_string(c.cols), "--rows", std::to_string(c.rows), "--scrollback", "1000"};
  o.input = c.script;
  auto r = kelm::run(o);
  // A failed run comes back as a single line of text, so check reports it as a wrong line count or
  // a lacking piece, with the error in the message.
  if (!r || !r->ok()) return {"desk-term failed: " + (r ? r->err : r.error().message())};
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < r->out.size();) {
    auto nl = r->out.find('\n', at);
    // A last line without a newline is still kept; a final newline adds no empty line after it.
    if (nl == std::string::npos) nl = r->out.size();
    lines.push_back(r->out.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = run_desk_term(c);
    // The counts must match before want is indexed by i. ASSERT returns from check, so a mismatch
    // also skips the remaining cases of the list, whereas a lacking piece below lets them go on.
    ASSERT_EQ(got.size(), c.want.size()) << testing::PrintToString(got);
    for (std::size_t i = 0; i < got.size(); ++i)
      for (const auto& piece : c.want[i]) EXPECT_NE(got[i].find(piece), std::string::npos) << "line " << i << ": " << got[i] << "\n lacks " << piece;
  }
}

TEST(Conformance, ClearsKeepTheScreenInTheHistory) {
  const std::string blank24 = blank_lines(24);
  // Cursors are row then column, from zero: two lines fed leave [2,0], which ED 2 keeps and RIS
  // takes to [0,0]. In the limit case two clears push a, b, c and then d, e, f; with room for 4
  // rows, a and b drop out.
  check({
      {"ED 2 pushes the screen and leaves the cursor", 80, 24, "feedx one\\r\\ntwo\\r\\n\\e[2J\nhistory\nscreen\n",
       {{R"({"lines":["one","two"]})"}, {R"("cursor":[2,0])", blank24}}},
      {"RIS pushes it too", 80, 24, "feedx one\\r\\ntwo\\r\\n\\ec\nhistory\nscreen\n",
       {{R"({"lines":["one","two"]})"}, {R"("cursor":[0,0])", blank24}}},
      {"ED 3 clears the history", 80, 24, "feedx one\\r\\ntwo\\r\\n\\e[2J\\e[3J\nhistory\n", {{R"({"lines":[]})"}}},
      {"the alternate screen pushes nothing", 80, 24, "feedx \\e[?1049hone\\r\\ntwo\\r\\n\\e[2J\\e[?1049l\nhistory\n",
       {{R"({"lines":[]})"}}},
      {"a blank screen pushes nothing, blank rows inside are kept", 80, 24,
       "feedx \\e[2J\\e[2Jone\\r\\n\\r\\nthree\\r\\n\\e[2J\\e[2J\nhistory\n", {{R"({"lines":["one","","three"]})"}}},
      {"the pushed rows count against the limit", 10, 3,
       "options 4 block\nfeedx a\\r\\nb\\r\\nc\\e[2J\\e[Hd\\r\\ne\\r\\nf\\e[2J\nhistory\n", {{R"({"lines":["c","d","e","f"]})"}}},
      {"a screen cleared in colour is blank", 80, 24, "feedx one\\r\\ntwo\\r\\n\\e[44m\\e[2J\\e[2J\nhistory\n",
       {{R"({"lines":["one","two"]})"}}},
  });
}

// As tmux 3.3a: a clear (ED 2, RIS) leaves the history where it is, and a
// taller window shows blank rows below the prompt; rows that scroll off
// after the clear may still come back.
TEST(Conformance, ATallerWindowBringsNoClearedRowsBack) {
  // Thirty line feeds on ten rows: nine reach the bottom row and 21 scroll, so 1 to 21 are in the
  // history and 22 to 30 on the screen above the cursor. A clear then pushes those nine, which
  // makes the thirty rows of hist30.
  std::string seq;
  for (int i = 1; i <= 30; ++i) seq += std::to_string(i) + "\\r\\n";
  // Twelve more lines from the top of the cleared screen scroll only x1 to x3 off, so these are
  // the rows a taller window may bring back.
  std::string after;
  for (int i = 1; i <= 12; ++i) after += "x" + std::to_string(i) + "\\r\\n";
  // Each blank starts with a comma, so the result can only follow an element already in the array.
  auto blanks = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += R"(,"")";
    return s;
  };
  // The whole answer with both brackets closed, so a row missing from the history or an extra one
  // fails the match.
  std::string hist30 = R"({"lines":["1")";
  for (int i = 2; i <= 30; ++i) hist30 += ",\"" + std::to_string(i) + "\"";
  hist30 += "]}";
  // Sixteen rows in all: x1 to x12, the prompt on row 12 and three blanks. The six new rows take
  // the three that scrolled off after the clear, and nothing from before it. The prompt's trailing
  // space is trimmed from the text, yet the cursor still stands at column 2.
  std::string pulled = R"("lines":["x1")";
  for (int i = 2; i <= 12; ++i) pulled += ",\"x" + std::to_string(i) + "\"";
  pulled += R"(,"$")" + blanks(3) + "]";
  // Without a clear, the six added rows are filled from the history: 16 to 21 return above 22 to
  // 30, and the prompt moves from row 9 to row 15. After a clear at the bottom the cursor stays on
  // row 9 instead, with blank rows above it.
  check({
      {"ED 2", 20, 10, "feedx " + seq + "\\e[H\\e[2J$ \nresize 20 16\nscreen\nhistory\n",
       {{R"("resized":true)"}, {R"("cursor":[0,2])", R"("lines":["$")" + blanks(15) + "]"}, {hist30}}},
      {"RIS", 20, 10, "feedx " + seq + "\\ec$ \nresize 20 16\nscreen\nhistory\n",
       {{R"("resized":true)"}, {R"("cursor":[0,2])", R"("lines":["$")" + blanks(15) + "]"}, {hist30}}},
      {"a clear at the bottom, then a resize that also reflows", 20, 10,
       "feedx " + seq + "\\e[2J$ \nresize 30 16\nscreen\n", {{R"("resized":true)"}, {R"("cursor":[9,2])", R"("lines":["",)"}}},
      {"rows scrolled off after the clear come back", 20, 10,
       "feedx " + seq + "\\e[H\\e[2J" + after + "$ \nresize 20 16\nscreen\n", {{R"("resized":true)"}, {R"("cursor":[12,2])", pulled}}},
      {"without a clear the history fills the room", 20, 10, "feedx " + seq + "$ \nresize 20 16\nscreen\n",
       {{R"("resized":true)"}, {R"("cursor":[15,2])", R"("lines":["16")"}}},
  });
}

TEST(Conformance, WidthsAsTmuxLaysThemOut) {
  // The cursor's column gives the width: in the ZWJ sequence the joined pair takes two cells and X
  // one, hence 3. In the last case nine letters leave one cell of ten, too few for the wide
  // character, so it starts row 1 and ends at column 2.
  check({
      // Two regional indicators, one cell each.
      {"a flag", 80, 24, "feedx \\xf0\\x9f\\x87\\xba\\xf0\\x9f\\x87\\xb8X\nscreen\n", {{R"("cursor":[0,3])"}}},
      {"ZWJ joins, ASCII after it does not", 80, 24, "feedx a\\xe2\\x80\\x8d|\nscreen\n", {{R"("cursor":[0,2])"}}},
      // tmux 3.3a joins the next non-ASCII character after a ZWJ to the
      // cell before it: the pair takes the first one's two cells.
      {"ZWJ sequence", 80, 24, "feedx \\xf0\\x9f\\x91\\xa9\\xe2\\x80\\x8d\\xf0\\x9f\\x92\\xbbX\nscreen\n", {{R"("cursor":[0,3])"}}},
      {"a combining mark", 80, 24, "feedx e\\xcc\\x81x\nscreen\n", {{R"("cursor":[0,2])"}}},
      {"a wide character that does not fit wraps", 10, 3, "feedx aaaaaaaaa\\xe4\\xb8\\xad\nscreen\n",
       {{R"("cursor":[1,2])", R"("lines":["aaaaaaaaa","中",""])"}}},
  });
}

TEST(Conformance, PendingWraps) {
  // Ten characters fill the row and leave the wrap waiting for the next one. BS from there lands
  // on column 8, so Z replaces the 8 and not the 9. The erases leave the wrap waiting, so Y goes
  // to the next row; after a bare LF it wraps once more, from row 1 to row 2. CSI D does end it:
  // EL then clears columns 8 and 9 and Y lands on 8.
  check({
      {"BS goes left of the last column", 10, 3, "feedx 0123456789\\x08Z\nscreen\n",
       {{R"("cursor":[0,9])", R"("lines":["01234567Z9","",""])"}}},
      {"EL keeps the wrap and the last column", 10, 3, "feedx 0123456789\\e[KY\nscreen\n",
       {{R"("cursor":[1,1])", R"("lines":["0123456789","Y",""])"}}},
      {"ECH keeps them too", 10, 3, "feedx 0123456789\\e[X\\e[3XY\nscreen\n",
       {{R"("cursor":[1,1])", R"("lines":["0123456789","Y",""])"}}},
      {"EL 1 and EL 2 erase it and keep the wrap", 10, 4, "feedx 0123456789\\e[1KY\\r\\n0123456789\\e[2KZ\nscreen\n",
       {{R"("cursor":[3,1])", R"("lines":["","Y","","Z"])"}}},
      {"once moved off the last column EL erases from the cursor", 10, 3, "feedx 0123456789\\e[D\\e[KY\nscreen\n",
       {{R"("cursor":[0,9])", R"("lines":["01234567Y","",""])"}}},
      {"a bare LF keeps the wrap", 10, 4, "feedx 0123456789\\nY\nscreen\n",
       {{R"("cursor":[2,1])", R"("lines":["0123456789","","Y",""])"}}},
      {"LNM returns the carriage", 10, 3, "feedx \\e[20ha\\nb\\e[20$p\nscreen\nreplies\n",
       {{R"("cursor":[1,1])", R"("lines":["a","b",""])"}, {R"({"bytes":"\u001b[20;1$y"})"}}},
  });
}

// A row drawn double width shows half the columns, as in xterm: writing
// wraps, and the cursor stops, at its half; `cells` prints each row's kind.
TEST(Conformance, DoubleWidthRowsHoldHalfTheColumns) {
  // The row doubled at index 2, after CSI S has moved everything up by one. Two CSI T then take it
  // down to index 3, where EL 2 makes it single.
  const std::string sw = R"("kinds":["single","double-width","single","single"])";
  // Twenty columns leave ten, so the last column is 9: CSI 15 G, a second tab and a line feed from
  // column 15 all end there. In the second case X is written at 9, the move right goes nowhere,
  // and Y replaces it.
  check({
      {"sixteen characters at twenty columns wrap after ten", 20, 4, "feedx \\e#6abcdefghijklmnop\nscreen\ncells\n",
       {{R"("cursor":[1,6])", R"("lines":["abcdefghij","klmnop","",""])"},
        {R"("kinds":["double-width","single","single","single"])"}}},
      {"the cursor stops at the half", 20, 4, "feedx \\e#6\\e[15GX\\e[30CY\nscreen\n",
       {{R"("cursor":[0,9])", R"("lines":["         Y","","",""])"}}},
      {"a row made double takes the cursor back to its half", 20, 4, "feedx abcdefghijklmno\\e#6\nscreen\n",
       {{R"("cursor":[0,9])"}}},
      {"tabs stop at the half", 20, 4, "feedx \\e#6\\t\\tT\nscreen\n", {{R"("cursor":[0,9])", R"("lines":["         T")"}}},
      {"a line feed into a double row", 20, 4, "feedx \\e[2;1H\\e#6\\e[1;16H\\nZ\nscreen\n",
       {{R"("cursor":[1,9])", R"("lines":["","         Z","",""])"}}},
      {"the kind moves with scrolling and resets on erase", 20, 4,
       "feedx \\e[3;1H\\e#6X\\e[S\ncells\nfeedx \\e[T\\e[T\ncells\nfeedx \\e[4;1H\\e[2K\ncells\n",
       {{sw}, {R"("kinds":["single","single","single","double-width"])"}, {R"("kinds":["single","single","single","single"])"}}},
      {"ED 2 and DECSWL make it single again", 20, 4, "feedx \\e[2;1H\\e#6\\e[3;1H\\e#3\ncells\nfeedx \\e#5\\e[2J\ncells\n",
       {{R"("kinds":["single","double-width","double-top","single"])"}, {R"("kinds":["single","single","single","single"])"}}},
      {"a wider window keeps the row doubled and cut at its new half", 20, 4,
       "feedx \\e#6abcdefghij\nresize 30 4\nscreen\ncells\n",
       {{R"("resized":true)"}, {R"("lines":["abcdefghij","","",""])"}, {R"("kinds":["double-width","single","single","single"])"}}},
  });
}

TEST(Conformance, ScreenModesAndCellStyles) {
  // In cells a styled cell prints as its text and then foreground|background|flags, with d for a
  // default colour; a space with no style is a bare string. The flags seen here are p for
  // protected, u3 for the curly underline, l with the underline's colour, and @ with the link id.
  // The links end in ESC and a backslash, which is itself escaped for feedx, hence four in the
  // source. Opening the same id and address again after closing it must give @1 once more.
  check({
      {"reverse screen", 10, 2, "feedx \\e[?5hx\\e[?5$p\nreplies\ncells\nfeedx \\e[?5l\\e[?5$p\nreplies\ncells\n",
       {{R"({"bytes":"\u001b[?5;1$y"})"}, {R"(["x","bg|fg|"])"}, {R"({"bytes":"\u001b[?5;2$y"})"}, {R"(["x","d|d|"])"}}},
      {"DECSED spares protected cells, ED does not", 10, 2,
       "feedx \\e[1\"qAB\\e[0\"qCD\\e[?2J\nscreen\ncells\nfeedx \\e[2J\nscreen\n",
       {{R"("lines":["AB",""])"}, {R"([["A","d|d|p"],["B","d|d|p"]," ")"}, {R"("lines":["",""])"}}},
      {"DECSEL, and SGR 0 keeps the protection", 10, 2,
       "feedx \\e[1\"qA\\e[mB\\e[2\"qC\\e[?2KD\\r\\n\\e[1\"qx\\e[0\"qy\\e[?1K\nscreen\n", {{R"("lines":["AB D","x"])"}}},
      {"underline colours", 10, 2,
       "feedx \\e[4:3m\\e[58:2::255:0:0mx\\e[58;5;196my\\e[58;2;0;128;255mw\\e[59mz\\e[4:3;58:5:9mq\\e[m\ncells\n",
       {{R"(["x","d|d|u3l#ff0000"])", R"(["y","d|d|u3l196"])", R"(["w","d|d|u3l#0080ff"])", R"(["z","d|d|u3"])",
         R"(["q","d|d|u3l9"])"}}},
      {"one link id over a wrap", 10, 3,
       "feedx \\e]8;id=a;https://x/\\e\\\\0123456789abc\\e]8;;\\e\\\\ \\e]8;id=a;https://x/\\e\\\\Q\\e]8;;\\e\\\\\ncells\n",
       {{R"([["0","d|d|@1"])", R"(["9","d|d|@1"]])", R"([["a","d|d|@1"],["b","d|d|@1"],["c","d|d|@1"]," ",["Q","d|d|@1"])"}}},
      {"HPB and VPB", 10, 6, "feedx \\e[5;5H\\e[2j\\e[3kX\nscreen\n", {{R"("cursor":[1,3])"}}},
      {"DEC graphics 0x5f is a blank", 10, 2, "feedx \\e(0_a\\e(B\ncells\n", {{R"([[" ",["▒","d|d|"])"}}},
  });
}

TEST(Conformance, AShorterScreenKeepsTextBelowTheCursor) {
  // Going from five rows to three must lose two. With the cursor on row 1 the blank rows between
  // it and the status line go, and the history stays empty. With the cursor on row 3 no blank row
  // is left below it, so a and b move to the history and the cursor ends on row 1.
  check({
      {"main screen", 10, 5, "feedx a\\r\\nb\\e[5;1Hstatus\\e[2;1H\nresize 10 3\nscreen\nhistory\n",
       {{R"("resized":true)"}, {R"("cursor":[1,0])", R"("lines":["a","b","status"])"}, {R"({"lines":[]})"}}},
      {"then rows above the cursor go to the history", 10, 5,
       "feedx a\\r\\nb\\r\\nc\\r\\nd\\e[5;1Hstatus\\e[4;1H\nresize 10 3\nscreen\nhistory\n",
       {{R"("resized":true)"}, {R"("cursor":[1,0])", R"("lines":["c","d","status"])"}, {R"({"lines":["a","b"]})"}}},
      {"alternate screen", 10, 5, "feedx \\e[?1049ha\\r\\nb\\e[5;1Hstatus\\e[2;1H\nresize 10 3\nscreen\n",
       {{R"("resized":true)"}, {R"("cursor":[1,0])", R"("lines":["a","b","status"])"}}},
  });
}

}  // namespace
