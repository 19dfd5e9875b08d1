// The text input and the select on the gallery's input page, through the
// test kit: growth by rows, pasted text made safe, undo of a typing run,
// the input method's requests, dropped files and the select's filter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "desktop/kit/gallery_pages.hpp"
#include "desktop/ui/test/testkit.hpp"

namespace kit {
namespace {

using namespace ui;
using V = std::vector<std::string>;

struct InputPageFixture {
  test::TestApp t;
  std::vector<std::string> events;
  gallery::InputPage page{t.app, [this](const std::string& s) { events.push_back(s); }};
  AppWindow* w = nullptr;
  InputPageFixture() { w = &t.open([this](AppWindow& win) { return page.render(win); }, {800, 600}); }
  const TextInput& input(const std::string& id) { return page.input(id)->read(t.app); }
  float height(const std::string& id) { return w->bounds_of(id)->h; }
};

TEST(TextInput, NotesGrowByOneLinePerLineUpToEight) {
  InputPageFixture p;
  p.t.click("notes");
  float one = p.height("notes"), line = std::round(theme(p.t.app).font_size * 1.25f);
  for (int lines = 2; lines <= 10; lines++) {
    p.t.key("enter");
    p.t.type("x");
    EXPECT_FLOAT_EQ(p.height("notes"), one + float(std::min(lines, 8) - 1) * line) << lines << " lines";
  }
  EXPECT_EQ(p.input("notes").rows_shown(), 8);
  // Back at the top the caret's line is shown again.
  p.t.key("ctrl-a");
  p.t.key("left");
  EXPECT_EQ(p.input("notes").caret(), 0u);
}

// A drag held below the last row shown goes on selecting, a row a step,
// and stops when the pointer comes back inside.
TEST(TextInput, ADragHeldPastTheEdgeScrollsOnItsOwn) {
  InputPageFixture p;
  p.t.click("notes");
  std::string text;
  for (int i = 0; i < 30; i++) text += "line " + std::to_string(i) + "\n";
  p.t.set_clipboard_text(text);
  p.t.key("ctrl-v");
  p.t.key("ctrl-a");
  p.t.key("left");
  Rect b = *p.w->bounds_of("notes");
  p.t.press({b.x + 5, b.y + 5});
  p.t.move_to({b.x + 5, b.y + b.h / 2});
  p.t.move_to({b.x + 5, b.y + b.h + 20});
  size_t first = p.input("notes").caret();
  p.t.exec.advance(Millis(500));
  size_t later = p.input("notes").caret();
  EXPECT_GT(later, first);
  EXPECT_EQ(p.input("notes").anchor(), 0u);
  // Ten steps of 50 ms, a row each, on top of the move's own.
  EXPECT_GE(std::count(text.begin(), text.begin() + long(later), '\n'), 15);
  p.t.move_to({b.x + 5, b.y + b.h / 2});
  size_t inside = p.input("notes").caret();
  p.t.exec.advance(Millis(500));
  EXPECT_EQ(p.input("notes").caret(), inside);
  p.t.release({b.x + 5, b.y + b.h / 2});
}

TEST(TextInput, PasteIsCleanedAndOneLineLosesLineFeeds) {
  InputPageFixture p;
  struct Case {
    const char* id;
    std::string pasted, want;
  } cases[] = {
      {"notes", "a\r\nb\x1b" "c", "a\nbc"},
      {"notes", "x\ry\tz\x7f\u0085!", "x\ny\tz!"},
      {"name", "one\ntwo\tthree\r\n", "one two three "},
  };
  for (auto& c : cases) {
    p.t.click(c.id);
    p.t.key("ctrl-a");
    p.t.key("backspace");
    p.t.set_clipboard_text(c.pasted);
    p.t.key("ctrl-v");
    EXPECT_EQ(p.input(c.id).text(), c.want) << c.id;
  }
}

TEST(TextInput, UndoJoinsATypingRunAndRedoBringsItBack) {
  InputPageFixture p;
  p.t.click("name");
  p.t.type("hello");
  p.t.key("ctrl-left");
  p.t.key("backspace");  // nothing before the word: unchanged
  p.t.key("end");
  p.t.type(" world");
  p.t.key("ctrl-backspace");
  EXPECT_EQ(p.input("name").text(), "hello ");
  p.t.key("ctrl-z");
  EXPECT_EQ(p.input("name").text(), "hello world");
  p.t.key("ctrl-z");
  EXPECT_EQ(p.input("name").text(), "");
  p.t.key("ctrl-shift-z");
  EXPECT_EQ(p.input("name").text(), "hello world");
  // Copy, then a selection becomes the primary selection.
  p.t.key("shift-home");
  p.t.key("ctrl-c");
  EXPECT_EQ(p.t.clipboard_text(), "hello world");
  EXPECT_EQ(p.t.clipboard_text(Selection::primary), "hello world");
}

TEST(TextInput, InputMethodComposesAtTheCaret) {
  InputPageFixture p;
  p.t.click("name");
  p.t.type("\xf0\x9f\x98\x80 ");  // a character of two UTF-16 units, then a space
  p.t.ime_preedit("ka");
  EXPECT_EQ(p.input("name").marked(), "ka");
  EXPECT_EQ(p.input("name").text(), "\xf0\x9f\x98\x80 ") << "the composition is not the text";
  auto spot = p.t.platform.ime_spot(0);
  auto b = p.w->bounds_of("name");
  ASSERT_TRUE(spot && b);
  EXPECT_TRUE(b->contains({spot->x, spot->y + 1})) << "the spot inside the input";
  // The handler counts UTF-16 units: the emoji is two, the marked text starts at 3.
  int n = -1;
  for (size_t i = 0; i < p.w->nodes().size(); i++)
    if (p.w->nodes()[i].element->id_ == "name") n = int(i);
  ASSERT_GE(n, 0);
  auto h = p.w->nodes()[size_t(n)].element->listeners->input;
  EventContext cx{*p.w, p.t.app, "name"};
  EXPECT_EQ(h->marked_range(cx), (Utf16Range{3, 5}));
  Utf16Range got;
  EXPECT_EQ(h->text_for_range({4, 99}, got, cx), "a");
  EXPECT_EQ(got, (Utf16Range{4, 5})) << "clamped to the text";
  p.t.ime_commit("\u304b");
  EXPECT_EQ(p.input("name").text(), "\xf0\x9f\x98\x80 \u304b");
  EXPECT_EQ(p.input("name").marked(), "");
  EXPECT_EQ(p.events.back(), R"({"input":"name","event":"change","text":"😀 か"})");
}

TEST(TextInput, DroppedFilesReachOnlyTheDropZone) {
  InputPageFixture p;
  EXPECT_FALSE(p.t.drop_paths("name", {"/tmp/x"}));
  EXPECT_TRUE(p.t.drop_paths("drop-zone", {"/tmp/a b.txt", "/tmp/c"}));
  EXPECT_EQ(p.events.back(), R"({"drop":"drop-zone","paths":["/tmp/a b.txt","/tmp/c"]})");
}

TEST(Select, FiltersByFoldedSubstringAndConfirmsTheHighlight) {
  InputPageFixture p;
  p.t.click("font");
  p.t.type("MO");
  EXPECT_TRUE(p.w->find("font-row-1"));
  EXPECT_FALSE(p.w->find("font-row-2")) << "two of the five fonts";
  p.t.key("down");
  p.t.key("enter");
  EXPECT_EQ(p.events.back(), R"({"select":"font","confirm":"Geist Mono"})");
  EXPECT_FALSE(p.w->find("font-popup"));
  // Escape and an outside press close it without a choice.
  p.events.clear();
  p.t.click("font");
  p.t.key("escape");
  EXPECT_FALSE(p.w->find("font-popup"));
  p.t.click("font");
  p.t.click("name");
  EXPECT_FALSE(p.w->find("font-popup"));
  for (auto& e : p.events) EXPECT_EQ(e.find("confirm"), std::string::npos) << e;
  EXPECT_TRUE(contains_folded("ΣΊΣΥΦΟΣ", "σίσυφ"));
}

}  // namespace
}  // namespace kit
