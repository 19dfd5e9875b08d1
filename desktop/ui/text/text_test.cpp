#include "desktop/ui/text/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "desktop/ui/render/renderer.hpp"
#include "desktop/ui/text/builtin_fonts.hpp"

namespace ui {
namespace {

class Text : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto batch : {builtin_terminal_faces(), builtin_ui_faces()}) {
      std::vector<std::span<const uint8_t>> data;
      for (auto& f : batch) data.push_back(f.data);
      auto r = text.add_fonts(data);
      ASSERT_TRUE(r) << r.error().message();
    }
  }
  TextRun run(size_t len, std::string family, int weight = 400) { return TextRun{len, Font{std::move(family), {}, weight}}; }
  // Where the lines of a wrap start.
  static std::vector<size_t> starts_of(const std::vector<WrappedLine>& lines) {
    std::vector<size_t> out;
    for (auto& l : lines) out.push_back(l.start);
    return out;
  }
  TextSystem text;
};

TEST_F(Text, RegistersEmbeddedFacesUnderTheirTypographicFamilies) {
  EXPECT_FALSE(geist_licence().empty());
  EXPECT_NE(dejavu_licence().find("DejaVu"), std::string_view::npos);
  auto names = text.family_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "Geist"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "Geist Medium"), names.end());
  // Weights 500 and 600 resolve to their own faces, not to Regular.
  std::vector<float> widths;
  for (int w : {400, 500, 600, 700}) {
    auto r = run(6, "Geist", w);
    widths.push_back(text.shape_line("Wwwwww", 20, std::span(&r, 1)).width);
  }
  EXPECT_LT(widths[0], widths[1]);
  EXPECT_LT(widths[1], widths[2]);
  EXPECT_LT(widths[2], widths[3]);
  std::span<const uint8_t> garbage[] = {std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("nope"), 4)};
  EXPECT_FALSE(text.add_fonts(garbage));
}

TEST_F(Text, MetricsAndForcedAdvanceKeepTheGrid) {
  auto id = text.font_id(Font{"DejaVu Sans Mono"});
  ASSERT_TRUE(id);
  auto m = text.advance(*id, 20, U'm');
  ASSERT_TRUE(m);
  EXPECT_NEAR(*m, 12.04f, 0.05f);  // 1233 / 2048 em
  FontMetrics fm = text.metrics(*id, 20);
  EXPECT_GT(fm.ascent, 14);
  EXPECT_GT(fm.descent, 3);
  auto r = run(7, "DejaVu Sans Mono");
  auto line = text.shape_line("ab\xe2\x9c\x93" "cd", 20, std::span(&r, 1), 10.0f);
  ASSERT_EQ(line.glyphs.size(), 5u);
  for (size_t i = 0; i < 5; i++) EXPECT_FLOAT_EQ(line.glyphs[i].x, 10.0f * i);
  EXPECT_FLOAT_EQ(line.width, 50);
  EXPECT_FLOAT_EQ(line.x_for_index(5), 30);  // the byte after the three-byte check mark
  EXPECT_EQ(line.index_for_x(31), 5u);
  EXPECT_EQ(line.index_for_x(1000), 7u);
}

TEST_F(Text, AFamilyBundledUprightTakesItsItalicFacesFromTheSystem) {
  for (int weight : {400, 700}) {
    TextRun r{1, Font{"DejaVu Sans Mono", {}, weight, FontStyle::italic}};
    auto line = text.shape_line("a", 20, std::span(&r, 1));
    ASSERT_EQ(line.glyphs.size(), 1u);
    EXPECT_EQ(text.face_family(line.glyphs[0].face), "DejaVu Sans Mono");
    EXPECT_TRUE(text.face_italic(line.glyphs[0].face)) << weight;
    r.font.style = FontStyle::upright;
    line = text.shape_line("a", 20, std::span(&r, 1));
    EXPECT_FALSE(text.face_italic(line.glyphs[0].face)) << weight;
  }
}

TEST_F(Text, FallsBackPerCharacterToCjkAndColourEmoji) {
  auto r = run(0, "Geist");
  std::string s = "a\xe6\xbc\xa2\xf0\x9f\x98\x80";  // a, a CJK ideograph, an emoji
  r.len = s.size();
  auto line = text.shape_line(s, 16, std::span(&r, 1));
  ASSERT_EQ(line.glyphs.size(), 3u);
  EXPECT_EQ(text.face_family(line.glyphs[0].face), "Geist");
  EXPECT_NE(text.face_family(line.glyphs[1].face).find("CJK"), std::string::npos) << text.face_family(line.glyphs[1].face);
  EXPECT_TRUE(line.glyphs[2].is_emoji);
  EXPECT_NE(line.glyphs[1].glyph, 0u);
  EXPECT_NE(line.glyphs[2].glyph, 0u);
}

// A font's list is looked up as far as a character needs, in its order:
// a character two families of the list have takes the earlier one's face,
// one only the later has takes the later's.
TEST_F(Text, ACharacterTakesTheFaceOfTheFirstFamilyOfTheListThatHasIt) {
  const std::string cjk = "Noto Sans CJK JP", dejavu = "DejaVu Sans";
  for (const auto& list : {FontList{dejavu, cjk}, FontList{cjk, dejavu}}) {
    SCOPED_TRACE(list[0]);
    std::string s = "a\xe2\x97\x86\xe6\xbc\xa2";  // a, a diamond (in both), a CJK ideograph (in one)
    TextRun r{s.size(), Font{"Geist", list}};
    auto line = text.shape_line(s, 16, std::span(&r, 1));
    ASSERT_EQ(line.glyphs.size(), 3u);
    EXPECT_EQ(text.face_family(line.glyphs[0].face), "Geist");
    EXPECT_EQ(text.face_family(line.glyphs[1].face), list[0]);
    EXPECT_EQ(text.face_family(line.glyphs[2].face), cjk);
  }
}

// A character that no family of its own font has takes a face of another
// font's list, the first of them all that has it, whatever of those lists
// was needed before.
TEST_F(Text, ACharacterOutsideItsFontsListTakesTheSameFaceWhateverWasDrawnBefore) {
  const std::string kr = "Noto Sans CJK KR";
  Font listed{"Geist", FontList{"DejaVu Sans", kr, "Noto Color Emoji"}};
  std::string a = "a", han = "\xe6\xbc\xa2";
  TextRun ra{a.size(), listed};
  text.shape_line(a, 16, std::span(&ra, 1));  // only the list's head needed
  TextRun rh{han.size(), Font{"DejaVu Sans Mono"}};
  auto line = text.shape_line(han, 16, std::span(&rh, 1));
  ASSERT_EQ(line.glyphs.size(), 1u);
  EXPECT_EQ(text.face_family(line.glyphs[0].face), kr);
}

TEST_F(Text, WrapsAtLineBreaksAndEllipsizes) {
  std::string s = "alpha beta gamma\ndelta";
  auto r = run(s.size(), "Geist");
  auto probe = text.shape_line("alpha beta", 16, std::span(&r, 1));
  auto lines = text.wrap(s, 16, std::span(&r, 1), probe.width + 1);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].line->text, "alpha beta");
  EXPECT_EQ(lines[1].line->text, "gamma");
  EXPECT_EQ(lines[2].line->text, "delta");
  EXPECT_EQ(lines[2].start, 17u);
  // A word longer than the width is cut where it must be.
  std::string word = "abcdefghijklmnopqrstuvwxyz";
  r.len = word.size();
  for (const auto& l : text.wrap(word, 16, std::span(&r, 1), 40)) EXPECT_LE(l.line->width, 40.5f) << l.line->text;
  EXPECT_FLOAT_EQ(text.min_content_width(word, 16, std::span(&r, 1)), text.shape_line(word, 16, std::span(&r, 1)).width)
      << "a word is not cut to find the least width";
  auto cut = text.ellipsize(word, 16, std::span(&r, 1), 60);
  EXPECT_LE(cut->width, 60);
  EXPECT_EQ(cut->text.substr(cut->text.size() - 3), "\xe2\x80\xa6");
  EXPECT_EQ(text.ellipsize("ab", 16, std::span(&r, 1), 600)->text, "ab");
}

// Lines cut from one word, or from a line of many runs, at any length: each
// line within the width, the lines covering the text in order, every byte
// styled as its run says. Measured again per character, as breaking once
// was, 256 KiB without a space took hours.
TEST_F(Text, ALongWordOrManyRunsWrapInOnePass) {
  struct Case {
    std::string name, text;
    size_t run_len;  // 0: one run
  };
  std::string links;
  while (links.size() < (64u << 10)) links += "[[n" + std::to_string(links.size()) + "]] ";
  for (const Case& c : {Case{"one word", std::string(256u << 10, 'x'), 0},
                        Case{"runs of four bytes", std::string(64u << 10, 'y'), 4},
                        Case{"words of many runs", links, 3}}) {
    std::vector<TextRun> runs;
    if (c.run_len == 0) {
      runs.push_back(run(c.text.size(), "Geist"));
    } else {
      for (size_t at = 0; at < c.text.size(); at += c.run_len)
        runs.push_back(run(std::min(c.run_len, c.text.size() - at), "Geist", (at / c.run_len) % 2 ? 700 : 400));
    }
    auto lines = text.wrap(c.text, 16, runs, 300);
    ASSERT_GT(lines.size(), 10u) << c.name;
    size_t at = 0, styled = 0;
    for (const auto& l : lines) {
      EXPECT_LE(l.line->width, 300.5f) << c.name;
      EXPECT_GE(l.start, at) << c.name;
      at = l.end;
      for (const auto& r : l.line->runs) styled += r.len;
      EXPECT_EQ(l.line->text, c.text.substr(l.start, l.end - l.start)) << c.name;
    }
    EXPECT_EQ(lines.back().end, c.text.find_last_not_of(" ") + 1) << c.name;
    if (c.run_len == 0) {
      EXPECT_EQ(styled, c.text.size()) << "no byte lost at a cut";
    }
    // A run longer than any word may be cut anywhere: it asks for no more
    // than a few characters' width; a word keeps its own.
    float least = text.min_content_width(c.text, 16, runs);
    EXPECT_GT(least, 0.f) << c.name;
    if (c.run_len != 3) {
      EXPECT_LT(least, 40.f) << c.name;
    }
  }
}

TEST_F(Text, LineCacheKeepsWhatTheLastFrameUsed) {
  auto r = run(3, "Geist");
  auto a = text.layout_line("one", 16, std::span(&r, 1));
  EXPECT_EQ(text.layout_line("one", 16, std::span(&r, 1)), a);
  text.finish_frame();
  EXPECT_EQ(text.layout_line("one", 16, std::span(&r, 1)), a);  // used last frame: kept
  text.finish_frame();
  text.finish_frame();  // a frame that did not use it
  EXPECT_EQ(text.cached_lines(), 0u);
  EXPECT_NE(text.layout_line("one", 16, std::span(&r, 1)), a);
}

// A long line is shaped a piece at a time and comes out as the whole line
// shaped at once would: its glyphs, their places and runs, its caret stops
// and width; a key typed at its end shapes only the last piece again.
TEST_F(Text, ALongLineShapedInPiecesIsTheLineShapedWhole) {
  std::string words;
  for (int i = 0; words.size() < 20000; i++) words += (i % 7 ? "word " : "héllo, ") + std::to_string(i) + " ";
  std::string spaceless(20000, 'x');
  for (size_t i = 0; i < spaceless.size(); i += 13) spaceless[i] = 'W';
  // Cut inside a word, a line without spaces loses the kerning at each cut:
  // under a pixel a piece.
  for (const std::string& line : {words, spaceless}) {
    auto near = [&](size_t at) { return line == words ? 0.05f : 0.05f + float(at / 4096 + 1); };
    std::vector<TextRun> runs{run(5000, "Geist"), run(8000, "Geist", 700), run(line.size() - 13000, "Geist")};
    auto pieces = text.layout_line(line, 14, runs);
    ShapedLine whole = text.shape_line(line, 14, runs);
    ASSERT_EQ(pieces->glyphs.size(), whole.glyphs.size());
    for (size_t i = 0; i < whole.glyphs.size(); i++) {
      const ShapedGlyph &p = pieces->glyphs[i], &w = whole.glyphs[i];
      ASSERT_EQ(p.glyph, w.glyph) << i;
      ASSERT_EQ(p.index, w.index) << i;
      ASSERT_EQ(p.run, w.run) << i;
      ASSERT_NEAR(p.x, w.x, near(p.index)) << i;
    }
    ASSERT_EQ(pieces->carets.size(), whole.carets.size());
    for (size_t i = 0; i < whole.carets.size(); i++) {
      ASSERT_EQ(pieces->carets[i].first, whole.carets[i].first) << i;
      ASSERT_NEAR(pieces->carets[i].second, whole.carets[i].second, near(whole.carets[i].first)) << i;
    }
    EXPECT_NEAR(pieces->width, whole.width, near(line.size()));
    EXPECT_EQ(pieces->runs.size(), whole.runs.size());
  }
  std::vector<TextRun> one{run(words.size() + 1, "Geist")};
  text.layout_line(words, 14, one);
  text.finish_frame();
  text.layout_line(words, 14, one);
  size_t kept = text.cached_lines();
  text.layout_line(words + "!", 14, one);
  EXPECT_EQ(text.cached_lines(), kept + 2) << "the new line and its last piece";
}

TEST_F(Text, WrapsAreKeptPerWidthWhileTheLastFrameUsedThem) {
  std::string s = "alpha beta gamma delta epsilon";
  auto r = run(s.size(), "Geist");
  auto a = text.wrap(s, 16, std::span(&r, 1), 80);
  ASSERT_GT(a.size(), 1u);
  EXPECT_EQ(text.wrap(s, 16, std::span(&r, 1), 80)[0].line, a[0].line) << "the same width: the same lines";
  auto narrower = text.wrap(s, 16, std::span(&r, 1), 60);
  EXPECT_NE(narrower.size(), 0u);
  EXPECT_EQ(text.cached_wraps(), 2u);
  text.finish_frame();
  EXPECT_EQ(text.wrap(s, 16, std::span(&r, 1), 80)[0].line, a[0].line) << "used last frame: kept";
  TextRun bold = r;
  bold.font.weight = 700;
  EXPECT_NE(text.wrap(s, 16, std::span(&bold, 1), 80)[0].line, a[0].line) << "other runs, other lines";
  text.finish_frame();
  text.finish_frame();
  EXPECT_EQ(text.cached_wraps(), 0u);
  auto again = text.wrap(s, 16, std::span(&r, 1), 80);
  ASSERT_EQ(again.size(), a.size());
  for (size_t i = 0; i < a.size(); i++) EXPECT_EQ(again[i].line->text, a[i].line->text);
}

// Broken a piece at a time, a long text of words is still broken as one
// pass over it would: each line as full as it can be, the next word not
// fitting after it (a piece's cut falls inside lines and words alike).
TEST_F(Text, ALongTextIsBrokenAsOnePassWouldAcrossItsPieces) {
  std::string s;
  for (int i = 0; s.size() < (40u << 10); i++) s += (i % 7 ? "word" : "a") + std::to_string(i % 113) + " ";
  auto r = run(s.size(), "Geist");
  const float width = 173;
  auto lines = text.wrap(s, 16, std::span(&r, 1), width);
  ASSERT_GT(lines.size(), 100u);
  for (size_t i = 0; i + 1 < lines.size(); i++) {
    const auto& l = lines[i];
    EXPECT_LE(l.line->width, width) << i;
    EXPECT_EQ(lines[i + 1].start, l.end + 1) << "one space between lines " << i;
    size_t word_end = s.find(' ', lines[i + 1].start);
    std::string longer = s.substr(l.start, word_end - l.start);
    TextRun lr = run(longer.size(), "Geist");
    EXPECT_GT(text.shape_line(longer, 16, std::span(&lr, 1)).width, width) << "the next word would have fit: " << longer;
  }
}

// Breaking measures a long text of words a word at a time: its lines are
// those the text's own shaping in one pass makes, each as full as it can
// be, for words of letters, of digits only and of punctuation, in the
// interface's face and the terminal's, at the sizes views use.
TEST_F(Text, ALongTextIsBrokenAsItsShapingInOnePassMeasuresIt) {
  // Only spaces break them: no bracket or quote, which holds on to its
  // neighbour across spaces.
  const char* words[] = {"word", "Wave,", "AVAV", "12,345", "=", "x.y", "ab", "Vo", "fi", "office", "T.", "yall", "Type", "0"};
  std::string s;
  for (int i = 0; s.size() < (24u << 10); i++) s += std::string(words[i * 5 % 14]) + (i % 4 ? " " : "  ");
  struct Case {
    const char* family;
    float size, width;
  } cases[] = {{"Geist", 13, 173}, {"Geist", 16, 411}, {"DejaVu Sans Mono", 13, 230}, {"DejaVu Sans", 15, 97}};
  for (auto& c : cases) {
    auto r = run(s.size(), c.family);
    ShapedLine whole = text.shape_line(s, c.size, std::span(&r, 1));
    // Greedy over the spaces, from the one pass's stops.
    std::vector<size_t> want{0};
    auto trimmed = [&](size_t b) {
      while (b > 0 && s[b - 1] == ' ') b--;
      return b;
    };
    for (size_t at = 0, fits = 0; at < s.size();) {
      size_t next = s.find_first_not_of(' ', s.find(' ', at));
      next = next == std::string::npos ? s.size() : next;
      if (fits > want.back() && whole.x_for_index(trimmed(next)) - whole.x_for_index(want.back()) > c.width) want.push_back(fits);
      fits = at = next;
    }
    auto starts = starts_of(text.wrap(s, c.size, std::span(&r, 1), c.width));
    ASSERT_GT(starts.size(), 40u) << c.family;
    EXPECT_EQ(starts, want) << c.family << " at " << c.size;
  }
}

// A text without a space (base64, a hash) is cut where a cluster no longer
// fits, as the text's own shaping in one pass measures it, across pieces
// that grow and at a size where one piece alone is wider than 65,536 px.
// (The texts stay short enough for the one pass's float sums to be exact.)
TEST_F(Text, AnUnspacedTextIsCutAsItsShapingInOnePassMeasuresIt) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  struct Case {
    const char* family;
    float size, width;
    size_t bytes;
  } cases[] = {{"Geist", 13, 173, 24u << 10}, {"Geist", 32, 411, 12u << 10}, {"DejaVu Sans Mono", 16, 230, 24u << 10}};
  for (auto& c : cases) {
    std::string s;
    for (uint32_t x = 12345; s.size() < c.bytes;) s += alphabet[((x = x * 1103515245u + 12345u) >> 16) % alphabet.size()];
    auto r = run(s.size(), c.family);
    ShapedLine whole = text.shape_line(s, c.size, std::span(&r, 1));
    std::vector<size_t> want{0};
    for (size_t k = 0, row = 0; k + 1 < whole.carets.size();) {
      // The last stop within the width of the row's start, or the next one.
      size_t cut = k;
      while (cut + 1 < whole.carets.size() && whole.carets[cut + 1].second - whole.carets[row].second <= c.width) cut++;
      if (cut == k) cut = k + 1;
      if (cut + 1 == whole.carets.size()) break;
      want.push_back(whole.carets[cut].first);
      row = k = cut;
    }
    auto got = text.wrap(s, c.size, std::span(&r, 1), c.width);
    auto starts = starts_of(got);
    ASSERT_GT(starts.size(), 100u) << c.family;
    EXPECT_EQ(starts, want) << c.family << " at " << c.size;
    EXPECT_EQ(got.back().end, s.size());
  }
}

// A 64 KB line of one monospace face, as wide as a row ends past 2^18 px:
// every row holds as many characters as fit, and an edit's wrap is the
// text's own wrap there too.
TEST_F(Text, ALongMonospacedLineHoldsAsManyCharactersAsFitInEveryRow) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (uint32_t x = 7; s.size() < (64u << 10);) s += alphabet[((x = x * 1103515245u + 12345u) >> 16) % alphabet.size()];
  for (float size : {14.f, 20.f}) {
    const float width = 1000;
    auto r = run(s.size(), "DejaVu Sans Mono");
    ShapedLine one = text.shape_line("A", size, std::span(&r, 1));
    size_t fit = size_t(width / one.x_for_index(1));
    auto rows = text.wrap(s, size, std::span(&r, 1), width);
    ASSERT_EQ(rows.size(), (s.size() + fit - 1) / fit) << size;
    for (size_t i = 0; i + 1 < rows.size(); i++) ASSERT_EQ(rows[i].end - rows[i].start, fit) << size << ", row " << i;
    std::string after = s;
    after.insert(40000, "Z");
    auto nr = run(after.size(), "DejaVu Sans Mono");
    EXPECT_EQ(starts_of(text.rewrap(after, size, std::span(&nr, 1), width, rows, 40000, 0, 1)),
              starts_of(text.wrap(after, size, std::span(&nr, 1), width)))
        << size;
  }
}

// An edit's wrap from the wrap before it is the text's own wrap, and keeps
// the lines before the edit and, once the breaking meets them again, the
// lines after it: a key at the end of a long line lays out a line or two.
// Bounded, the lines stop a few past an edit that moved every line after
// it, and are the wrap's first lines.
TEST_F(Text, RewrapAfterAnEditIsTheWrapAndKeepsTheLinesItDidNotTouch) {
  std::string words;
  for (int i = 0; words.size() < (20u << 10); i++) words += "w" + std::to_string(i * 7919 % 1000) + " ";
  std::string one_word(20u << 10, 'q');
  // Words of one width: a word more pushes every line after it down by one.
  std::string even;
  while (even.size() < (20u << 10)) even += "word ";
  // near: only the lines near the edit are laid out again (elsewhere the
  // breaking may take many lines to meet the old one again, or never, as
  // in one word cut anew from another place).
  struct Case {
    std::string name;
    const std::string& text;
    size_t at, removed;
    std::string inserted;
    bool near;
  } cases[] = {
      {"a key at the end", words, words.size(), 0, "x", true},
      {"a key in the middle", words, 10007, 0, "y", true},
      {"a space in a word", words, 10008, 0, " ", true},
      {"a space taken away", words, words.find(' ', 9000), 1, "", true},
      {"a backspace at a line's start", words, 0, 1, "", false},  // at set below
      {"a paste of words in the middle", words, 5000, 0, "alpha beta gamma delta epsilon zeta eta theta iota kappa", true},
      {"a stretch cut out", words, 3000, 4000, "", false},
      {"the whole text replaced", words, 0, words.size(), "short", false},
      {"a key at the end of one word", one_word, one_word.size(), 0, "x", true},
      {"a space in the middle of one word", one_word, 9000, 0, " ", false},
      {"a stretch of one word cut out", one_word, 100, 9000, "", false},
      {"into an empty text", one_word, 0, one_word.size(), "", false},
      {"a word more in a text of even words", even, 10000, 0, "word ", false},
  };
  const float width = 211;
  for (auto& c : cases) {
    auto r = run(c.text.size(), "Geist");
    auto before = text.wrap(c.text, 16, std::span(&r, 1), width);
    // The line cache forgets them: a line laid out again is a new one.
    text.finish_frame();
    text.finish_frame();
    size_t at = c.at;
    if (c.name == "a backspace at a line's start") at = before[before.size() / 2].start - 1;
    std::string after = c.text.substr(0, at) + c.inserted + c.text.substr(at + c.removed);
    auto nr = run(after.size(), "Geist");
    auto got = text.rewrap(after, 16, std::span(&nr, 1), width, before, at, c.removed, c.inserted.size());
    auto want = text.wrap(after, 16, std::span(&nr, 1), width);
    ASSERT_EQ(got.size(), want.size()) << c.name;
    for (size_t i = 0; i < got.size(); i++) {
      ASSERT_EQ(got[i].start, want[i].start) << c.name << " line " << i;
      ASSERT_EQ(got[i].end, want[i].end) << c.name << " line " << i;
      ASSERT_EQ(got[i].line->text, after.substr(want[i].start, want[i].end - want[i].start)) << c.name << " line " << i;
    }
    // Lines kept are the same lines, not laid out again: all but a few.
    std::set<const ShapedLine*> old;
    for (auto& l : before) old.insert(l.line.get());
    size_t kept = 0;
    for (auto& l : got) kept += old.count(l.line.get());
    if (c.near) {
      EXPECT_GE(kept + 6, got.size()) << c.name << ": lines laid out again";
    }
    const size_t most = 8;
    bool complete = false;
    auto bounded = text.rewrap(after, 16, std::span(&nr, 1), width, before, at, c.removed, c.inserted.size(), most, &complete);
    ASSERT_LE(bounded.size(), want.size()) << c.name;
    for (size_t i = 0; i < bounded.size(); i++) {
      ASSERT_EQ(bounded[i].start, want[i].start) << c.name << " bounded, line " << i;
      ASSERT_EQ(bounded[i].end, want[i].end) << c.name << " bounded, line " << i;
    }
    EXPECT_EQ(complete, bounded.size() == want.size()) << c.name;
    if (c.near) {
      EXPECT_TRUE(complete) << c.name << ": the lines met again within the bound";
    }
    if (!complete) {
      size_t edited = size_t(std::upper_bound(want.begin(), want.end(), at, [](size_t v, const WrappedLine& l) {
                               return v < l.start;
                             }) - want.begin());
      EXPECT_LE(bounded.size(), edited + most + 1) << c.name << ": lines past the edit";
    }
    if (c.text == even) {
      EXPECT_FALSE(complete) << "no line after the word starts where one did";
    }
  }
}

TEST_F(Text, PaintsGlyphsAsSpritesWithDecorations) {
  Atlas mono(Atlas::Format::alpha8, 512), color(Atlas::Format::rgba8, 512);
  std::string s = "Hi \xf0\x9f\x98\x80";
  TextRun r = run(s.size(), "DejaVu Sans Mono");
  r.underline = UnderlineStyle{Color::hex(0xffffff), 1, true};
  auto line = text.shape_line(s, 20, std::span(&r, 1));
  Scene scene;
  text.paint(scene, mono, color, line, {10, 30});
  int mono_n = 0, color_n = 0, deco = 0;
  for (const auto& in : scene.instances()) {
    mono_n += in.meta[0] == uint32_t(InstanceKind::mono);
    color_n += in.meta[0] == uint32_t(InstanceKind::color);
    deco += in.meta[0] == uint32_t(InstanceKind::decoration);
  }
  EXPECT_EQ(mono_n, 2);  // the space has no raster
  EXPECT_EQ(color_n, 1);
  EXPECT_EQ(deco, 1);
  uint64_t misses = mono.misses();
  Scene again;
  text.paint(again, mono, color, line, {10, 30});
  EXPECT_EQ(mono.misses(), misses);
}

// A line longer than its clip draws only the glyphs that can be seen, and
// none when the clip is above or below it.
TEST_F(Text, OnlyTheGlyphsInTheClipAreDrawn) {
  Atlas mono(Atlas::Format::alpha8, 512), color(Atlas::Format::rgba8, 512);
  std::string s(20000, 'm');
  TextRun r = run(s.size(), "DejaVu Sans Mono");
  auto line = text.shape_line(s, 16, std::span(&r, 1));
  auto drawn = [&](Rect clip, Point origin) {
    Scene scene;
    scene.push_clip(clip);
    text.paint(scene, mono, color, line, origin);
    scene.pop_clip();
    size_t n = 0;
    for (const auto& in : scene.instances()) n += in.meta[0] == uint32_t(InstanceKind::mono);
    return n;
  };
  size_t seen = drawn({0, 0, 200, 40}, {-50000, 30});
  EXPECT_GE(seen, 200 / 10u) << "a 200 pixel window's worth";
  EXPECT_LE(seen, 60u) << "and a few ems beside it, not the line's 20,000";
  EXPECT_EQ(drawn({0, 0, 200, 40}, {0, 300}), 0u) << "below the clip";
  EXPECT_EQ(drawn({0, 0, 200, 40}, {300, 30}), 0u) << "right of the clip";
}

TEST_F(Text, ARunBackgroundIsPaintedUnderItsGlyphsOnly) {
  Atlas mono(Atlas::Format::alpha8, 512), color(Atlas::Format::rgba8, 512);
  std::string s = "a code b";
  TextRun runs[] = {run(2, "Geist"), run(4, "DejaVu Sans Mono"), run(2, "Geist")};
  runs[1].background = Color::hex(0x27272a);
  auto line = text.shape_line(s, 20, runs);
  Scene scene;
  text.paint(scene, mono, color, line, {10, 30});
  const auto& in = scene.instances();
  ASSERT_FALSE(in.empty());
  ASSERT_EQ(in[0].meta[0], uint32_t(InstanceKind::quad)) << "the background before any glyph";
  EXPECT_NEAR(in[0].bounds[0], 10 + line.x_for_index(2), 0.01);
  EXPECT_NEAR(in[0].bounds[2], line.x_for_index(6) - line.x_for_index(2), 0.01);
  EXPECT_NEAR(in[0].bounds[1], 30 - line.ascent, 0.01);
  EXPECT_NEAR(in[0].bounds[3], line.ascent + line.descent, 0.01);
  int quads = 0;
  for (const auto& i : in) quads += i.meta[0] == uint32_t(InstanceKind::quad);
  EXPECT_EQ(quads, 1);
  // A background is part of what the line cache tells lines apart by.
  auto shaded = text.layout_line(s, 20, std::span(runs, 3));
  runs[1].background.reset();
  EXPECT_NE(text.layout_line(s, 20, std::span(runs, 3)), shaded);
}

TEST_F(Text, DrawsEmojiInColourAndTextTinted) {
  auto gpu = Renderer::create({.width = 120, .height = 60});
  ASSERT_TRUE(gpu) << gpu.error().message();
  std::string s = "\xf0\x9f\x98\x80 A";  // a grinning face, a space, A
  TextRun r = run(s.size(), "Geist");
  r.color = Color::hex(0x00ff00);
  auto line = text.shape_line(s, 40, std::span(&r, 1));
  Scene scene(1.0f);
  ASSERT_TRUE((*gpu)->draw(scene, [&](Scene& sc) {
    sc.clear_color = Color::hex(0x000000);
    text.paint(sc, (*gpu)->mono_atlas(), (*gpu)->color_atlas(), line, {4, 46});
  }));
  auto img = (*gpu)->read_back();
  ASSERT_TRUE(img);
  int yellow = 0, green = 0;
  for (int y = 0; y < img->h; y++)
    for (int x = 0; x < img->w; x++) {
      const uint8_t* p = img->at(x, y);
      yellow += p[0] > 200 && p[1] > 150 && p[2] < 100;  // the face keeps its own colours
      green += p[0] < 30 && p[1] > 200 && p[2] < 30 && x > line.glyphs[1].x;
    }
  EXPECT_GT(yellow, 200);
  EXPECT_GT(green, 40);
}

// The fork of worker rows and the split button's bar exist in no face the
// program bundles (nor in common systems): each is still a shape of its own,
// neither the missing-glyph box nor nothing.
TEST_F(Text, SymbolsNoFaceHasAreDrawnNotBoxed) {
  auto gpu = Renderer::create({.width = 60, .height = 60});
  ASSERT_TRUE(gpu) << gpu.error().message();
  auto pixels = [&](const std::string& s, ShapedLine& line) {
    TextRun r = run(s.size(), "Geist");
    line = text.shape_line(s, 40, std::span(&r, 1));
    Scene scene(1.0f);
    EXPECT_TRUE((*gpu)->draw(scene, [&](Scene& sc) {
      sc.clear_color = Color::hex(0x000000);
      text.paint(sc, (*gpu)->mono_atlas(), (*gpu)->color_atlas(), line, {10, 45});
    }));
    std::vector<uint8_t> lit;
    auto img = (*gpu)->read_back();
    if (!img) return lit;
    for (int y = 0; y < img->h; y++)
      for (int x = 0; x < img->w; x++) lit.push_back(img->at(x, y)[0] > 128);
    return lit;
  };
  ShapedLine missing_line;
  auto missing = pixels("\u2443", missing_line);  // in no face: the box
  ASSERT_EQ(missing_line.glyphs.size(), 1u);
  EXPECT_EQ(missing_line.glyphs[0].glyph, 0u) << "the reference is the missing-glyph box";
  for (const char* s : {"\u2442", "\u2aff"}) {
    ShapedLine line;
    auto drawn = pixels(s, line);
    ASSERT_EQ(line.glyphs.size(), 1u) << s;
    EXPECT_NE(text.face_family(line.glyphs[0].face), "Geist") << s;
    EXPECT_GT(line.width, 10) << s;
    int on = 0, differ = 0;
    for (size_t i = 0; i < drawn.size(); i++) {
      on += drawn[i];
      differ += drawn[i] != missing[i];
    }
    EXPECT_GT(on, 40) << s << " is drawn";
    EXPECT_GT(differ, 40) << s << " is not the box";
  }
  // Drawn among text it keeps its place on the line.
  auto r = run(0, "Geist");
  auto line = text.shape_line("a \u2442 b", 20, std::span(&r, 1));
  ASSERT_EQ(line.glyphs.size(), 5u);
  EXPECT_LT(line.glyphs[1].x, line.glyphs[2].x);
  EXPECT_LT(line.glyphs[2].x, line.glyphs[3].x);
}

}  // namespace
}  // namespace ui
