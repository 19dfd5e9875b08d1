// What sequences do to the screen and which replies they get.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/term/processor.hpp"
#include "desktop/term/terminal.hpp"

namespace term {
namespace {

// Answers as the session's listener would, from a fixed theme and size.
struct Replies : Listener {
  std::string bytes, title_text, clip;
  int loads = 0;
  void pty_write(std::string b) override { bytes += b; }
  // The reply is built by the terminal's own formatter from this fixed size: 24 rows of 16 pixels
  // and 80 columns of 8 give the 384 by 640 that the CSI 14 t case expects.
  void size_request(std::function<std::string(WindowSize)> f) override { bytes += f({80, 24, 8, 16}); }
  void colour_request(int index, std::function<std::string(Rgb)> f) override {
    // Index 196 answers red and 257, the background, a colour with three different bytes, so
    // swapped channels would show in the reply. Any other index answers mid grey, which doubles to
    // 8080 per channel.
    bytes += f(index == 196 ? Rgb{255, 0, 0} : index == 257 ? Rgb{0x12, 0x34, 0x56} : Rgb{128, 128, 128});
  }
  void title(std::string t) override { title_text = std::move(t); }
  void clipboard_store(char, std::string t) override { clip = std::move(t); }
  void clipboard_load(char) override { ++loads; }
};

// Row 0 is the top of the screen and negative rows reach into the history. Trailing spaces are
// trimmed, so a blank row compares equal to "".
std::string line(const Terminal& t, int r) {
  std::string s;
  for (const auto& c : t.grid().line(r).cells) t.append_cell_text(s, c);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Cuts escape sequences and UTF-8 characters across feeds, so parser state has to survive between
// calls. A chunk of 0 would never advance the loop.
void feed_by(Terminal& t, std::string_view s, std::size_t chunk) {
  for (std::size_t i = 0; i < s.size(); i += chunk) t.feed(s.substr(i, chunk));
}

TEST(Terminal, HostileAndSplitInputKeepsTheText) {
  struct Case {
    std::string name, in;
    std::size_t chunk;
    std::string want;
  };
  std::string forty = "\x1b[";
  for (int i = 0; i < 40; ++i) forty += "1;";
  forty += "1mok";
  // For the wide character, the glyph takes columns 0 and 1 and leaves the cursor at 2; CSI D
  // steps back to column 1, and writing x there blanks the orphaned left half, hence " x". In the
  // bad UTF-8 case the stray \xff and the cut-short \xc3 each become one replacement character,
  // and the bracket that ended the second is still printed.
  const std::vector<Case> cases = {
      {"forty parameters", forty, 1, "ok"},
      {"apc", "\x1b_hidden payload\x1b\\after", 1, "after"},
      {"pm", "\x1b^hidden\x1b\\after", 3, "after"},
      {"sos", "\x1bXhidden\x1b\\after", 7, "after"},
      {"dec line drawing", "\x1b(0lqk\x1b(Bq", 1, "┌─┐q"},
      {"shift out to G1", "\x1b)0\x0elqk\x0fq", 2, "┌─┐q"},
      {"x on a wide char's right half", "\xe4\xb8\xad\x1b[Dx", 1, " x"},
      {"bad utf-8", "a\xff\xc3(b", 1, "a\xef\xbf\xbd\xef\xbf\xbd(b"},
      {"huge osc", "\x1b]2;" + std::string(2u << 20, 't') + "\x07kept", 4096, "kept"},
  };
  for (const auto& c : cases) {
    Terminal t(80, 24);
    feed_by(t, c.in, c.chunk);
    EXPECT_EQ(line(t, 0), c.want) << c.name;
  }
}

TEST(Terminal, TitlesAndClipboard) {
  Replies r;
  Terminal t(80, 24, {}, &r);
  const std::string title(300, 'T');
  feed_by(t, "\x1b]2;" + title + "\x07", 1);
  EXPECT_EQ(r.title_text, title);
  // The literal is split after \x01 because the b would otherwise be read as another hex digit of
  // the escape.
  feed_by(t, "\x1b]0;a\x01" "b\x1b\\", 1);
  EXPECT_EQ(t.title(), "ab") << "controls are dropped";
  // A title longer than 4096 bytes is cut to that length rather than refused.
  feed_by(t, "\x1b]2;" + std::string(5000, 'L') + "\x07", 512);
  EXPECT_EQ(t.title().size(), 4096u);
  // CSI 22 t pushes the current title and CSI 23 t pops it, so the cut title returns after
  // "second" replaced it.
  feed_by(t, "\x1b[22t\x1b]2;second\x07\x1b[23t", 3);
  EXPECT_EQ(t.title(), std::string(4096, 'L'));

  // OSC 52 split three ways lands whole; bad base64 and reads are ignored.
  const std::string osc = "\x1b]52;c;aGVsbG8gd29ybGQ=\x07";
  // The cuts fall after "52;c" and after the first eight base64 characters, so neither the
  // selection nor the payload arrives in one feed.
  t.feed(osc.substr(0, 6)), t.feed(osc.substr(6, 9)), t.feed(osc.substr(15));
  EXPECT_EQ(r.clip, "hello world");
  t.feed("\x1b]52;c;!!notbase64\x07");
  EXPECT_EQ(r.clip, "hello world");
  t.feed("\x1b]52;c;?\x07");
  // The request does reach the listener; this one merely counts it, so the empty reply below shows
  // that the terminal writes nothing by itself.
  EXPECT_EQ(r.loads, 1);
  EXPECT_EQ(r.bytes, "") << "a clipboard read is never answered";
}

TEST(Terminal, RepliesByteForByte) {
  struct Case {
    std::string in, want;
  };
  // With origin mode on and a region starting at row 3, CSI 2;4 H lands on screen row 4, yet the
  // report says 2 because it counts from the region's top. In mode reports 1 means set, 2 reset
  // and 0 unknown. Colour replies end with the terminator the query used, and they come from the
  // listener, so setting OSC 11 first does not change the answer.
  const std::vector<Case> cases = {
      {"\x1b[c", "\x1b[?62;22c"},
      {"\x1b[0c", "\x1b[?62;22c"},
      {"\x1b[>c", "\x1b[>1;10;0c"},
      {"\x1b[>q", "\x1bP>|varlith 0.2.0\x1b\\"},
      {"\x1b[5n", "\x1b[0n"},
      {"\x1b[5;10H\x1b[6n", "\x1b[5;10R"},
      {"\x1b[3;20r\x1b[?6h\x1b[2;4H\x1b[6n", "\x1b[2;4R"},
      {"\x1b[5;10H\x1b[?6n", "\x1b[?5;10;1R"},
      {"\x1b[?2004h\x1b[?2004$p\x1b[?1$p\x1b[?9999$p\x1b[4$p", "\x1b[?2004;1$y\x1b[?1;2$y\x1b[?9999;0$y\x1b[4;2$y"},
      {"\x1bP$qm\x1b\\", "\x1bP0$r\x1b\\"},
      {"\x1b[18t", "\x1b[8;24;80t"},
      {"\x1b[14t", "\x1b[4;384;640t"},
      {"\x1b[16t", "\x1b[6;16;8t"},
      {"\x1b[19t", "\x1b[9;24;80t"},
      {"\x1b]4;196;?\x07", "\x1b]4;196;rgb:ffff/0000/0000\x07"},
      {"\x1b]4;244;?\x1b\\", "\x1b]4;244;rgb:8080/8080/8080\x1b\\"},
      {"\x1b]11;?\x07", "\x1b]11;rgb:1212/3434/5656\x07"},
      {"\x1b]11;#ffffff\x07\x1b]11;?\x07", "\x1b]11;rgb:1212/3434/5656\x07"},
      {"\x1b[21t\x1b]52;c;?\x07\x1b[20t\x1b[13t", ""},
  };
  for (const auto& c : cases) {
    Replies r;
    Terminal t(80, 24, {}, &r);
    feed_by(t, c.in, 1);
    EXPECT_EQ(r.bytes, c.want) << testing::PrintToString(c.in);
  }
}

TEST(Terminal, OverridesAndHyperlinks) {
  Terminal t(80, 24);
  t.feed("\x1b]4;1;#102030\x07\x1b]10;rgb:ff/80/00\x07");
  EXPECT_EQ(t.colour_override(1), (Rgb{0x10, 0x20, 0x30}));
  EXPECT_EQ(t.colour_override(256), (Rgb{0xff, 0x80, 0x00}));
  t.feed("\x1b]104\x07\x1b]110\x07");
  EXPECT_FALSE(t.colour_override(1));
  EXPECT_FALSE(t.colour_override(256));

  t.feed("\x1b]8;id=a;https://example.com/\x07link\x1b]8;;\x07 plain");
  const Cell& c = t.grid().line(0).cells[0];
  ASSERT_NE(t.hyperlink(c.link), nullptr);
  EXPECT_EQ(t.hyperlink(c.link)->uri, "https://example.com/");
  EXPECT_EQ(t.grid().line(0).cells[5].link, 0);
  // "link plain" filled columns 0 to 9, so this x lands in column 10.
  t.feed("\x1b]8;;" + std::string(5000, 'u') + "\x07x");
  EXPECT_EQ(t.grid().line(0).cells[10].link, 0) << "a URI over 4 KiB is not kept";
  // Links no cell shows any more are freed: thousands of distinct links in
  // turn never fill the table.
  for (int i = 0; i < 70000; ++i) t.feed("\r\x1b]8;;https://x/" + std::to_string(i) + "\x07y\x1b]8;;\x07");
  // Link ids are 16 bits wide and 0 means no link. The 70000 links exceed that range, so a
  // non-zero id here requires ids to be reused; each round's carriage return overwrites the one
  // cell that showed the previous link.
  EXPECT_NE(t.grid().line(0).cells[0].link, 0);
}

TEST(Terminal, ModesAndCursor) {
  Terminal t(80, 24);
  t.feed("\x1b[?1h\x1b[?25l\x1b[?1002h\x1b[?1006h\x1b[?2004h\x1b[?1004h\x1b[?1007h\x1b=\x1b[5 q");
  const Modes& m = t.modes();
  EXPECT_TRUE(m.cursor_keys);
  EXPECT_FALSE(m.cursor_visible);
  EXPECT_EQ(m.mouse, MouseMode::Drag);
  EXPECT_EQ(m.mouse_encoding, MouseEncoding::Sgr);
  EXPECT_TRUE(m.bracketed_paste && m.focus_events && m.alternate_scroll && m.app_keypad);
  EXPECT_EQ(t.cursor_shape(), CursorShape::Beam);
  EXPECT_TRUE(t.cursor_blinking());
  t.feed("\x1b[!p");
  EXPECT_TRUE(t.modes().cursor_visible);
  EXPECT_FALSE(t.modes().cursor_keys);
  // The text goes to the alternate grid, so row 0 of the main screen is still empty on return.
  t.feed("\x1b[?1049hALT\x1b[?1049l");
  EXPECT_FALSE(t.alt_screen());
  EXPECT_EQ(line(t, 0), "");
  t.feed("\x1b" "c");
  EXPECT_EQ(t.modes().mouse, MouseMode::None);
}

TEST(Terminal, EraseUsesTheCurrentBackground) {
  Terminal t(10, 3);
  // CSI K runs from column 3 to the end of row 0, leaving columns 0 to 2 with the default
  // background; CSI 2 X colours columns 0 and 1 of row 1 without moving the cursor.
  t.feed("abcdefghij\x1b[44m\x1b[1;4H\x1b[K\x1b[2;1H\x1b[2X\x1b[m");
  EXPECT_EQ(t.grid().line(0).cells[5].bg, Color::indexed(4));
  EXPECT_EQ(t.grid().line(0).cells[2].bg, Color{});
  EXPECT_EQ(t.grid().line(1).cells[1].bg, Color::indexed(4));
  // ED 3 clears the history only.
  for (int i = 0; i < 5; ++i) t.feed("\r\nline");
  EXPECT_GT(t.grid().history_size(), 0u);
  t.feed("\x1b[3J");
  EXPECT_EQ(t.grid().history_size(), 0u);
  EXPECT_EQ(line(t, 2), "line");
}

TEST(Terminal, LineKindsMoveWithTheirRowAndResetWhenErased) {
  using K = LineKind;
  const K S = K::Single, W = K::DoubleWidth, T = K::DoubleTop, B = K::DoubleBottom;
  struct Case {
    std::string in;
    std::vector<K> want;  // rows 0 to 3
  };
  // CSI K resets the kind when it starts at column 0 and so clears the whole row; from column 2,
  // after "ab", the row stays double width. Scrolling carries the kind along: row 3 moves to 2 on
  // CSI S, row 1 to 2 on CSI T.
  const std::vector<Case> cases = {
      {"\x1b#6A", {W, S, S, S}},
      {"\x1b#3top\r\n\x1b#4bottom", {T, B, S, S}},
      {"\x1b#6\x1b#5", {S, S, S, S}},
      {"\x1b#6ab\x1b[2K", {S, S, S, S}},
      {"\x1b#6ab\x1b[K", {W, S, S, S}},
      {"\x1b#6ab\r\x1b[K", {S, S, S, S}},
      {"\x1b[2;1H\x1b#6\x1b[J", {S, S, S, S}},
      {"\x1b[4;1H\x1b#6X\x1b[S", {S, S, W, S}},
      {"\x1b[2;1H\x1b#6X\x1b[T", {S, S, W, S}},
      {"\x1b#6\x1b#8", {S, S, S, S}},
  };
  for (const auto& c : cases) {
    Terminal t(10, 4);
    t.feed(c.in);
    std::vector<K> got;
    for (int r = 0; r < 4; ++r) got.push_back(t.grid().row(r).kind);
    EXPECT_EQ(got, c.want) << testing::PrintToString(c.in);
  }
  // A row scrolled into the history keeps its kind there.
  Terminal t(10, 2);
  // On two rows the first line feed reaches the bottom and the second scrolls, which pushes the
  // wide row to history line -1.
  t.feed("\x1b#6wide\r\n\r\n");
  EXPECT_EQ(t.grid().line(-1).kind, W);
  EXPECT_EQ(t.grid().row(1).kind, S);
}

TEST(Processor, SynchronizedUpdateShowsOnItsEndOrAfter150ms) {
  using namespace std::chrono_literals;
  Terminal t(20, 3);
  Processor p;
  // Time is passed in by the caller, so the deadlines are tested without sleeping.
  auto now = Processor::Clock::time_point{} + 1h;
  auto d = p.advance(t, "a\x1b[?2026hhidden", now);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, now + 150ms);
  EXPECT_EQ(line(t, 0), "a");
  // The end sequence is split over two calls, so it must be recognised across the held bytes; an
  // empty result then means no update is open.
  p.advance(t, " more\x1b[?20", now + 10ms);
  EXPECT_EQ(line(t, 0), "a");
  d = p.advance(t, "26l", now + 20ms);
  EXPECT_FALSE(d);
  EXPECT_EQ(line(t, 0), "ahidden more");

  // Without its end it shows once the deadline has passed, on a later call
  // with no bytes.
  d = p.advance(t, "\r\n\x1b[?2026hlate", now + 1s);
  EXPECT_EQ(line(t, 1), "");
  // The deadline counts from the start of the update: 149 ms still holds the text, and exactly 150
  // ms releases it.
  EXPECT_TRUE(p.advance(t, {}, now + 1s + 149ms));
  EXPECT_EQ(line(t, 1), "");
  EXPECT_FALSE(p.advance(t, {}, now + 1s + 150ms));
  EXPECT_EQ(line(t, 1), "late");

  // A full buffer shows what it holds.
  p.advance(t, "\x1b[?2026h", now + 2s);
  // The clock does not move between these two calls, so it is the amount of data, not the
  // deadline, that releases the text.
  p.advance(t, "\x1b[H" + std::string(Processor::kBufferSize, 'z'), now + 2s);
  EXPECT_EQ(line(t, 0).substr(0, 3), "zzz");
}

}  // namespace
}  // namespace term
