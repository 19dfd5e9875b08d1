// The text input and the select on the gallery's input page, through the
// test kit: growth by rows, pasted text made safe, undo of a typing run,
// the input method's requests, dropped files and the select's filter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <random>
#include <set>

#include "desktop/kit/gallery_pages.hpp"
#include "desktop/kit/input.hpp"
#include "desktop/ui/core/measure.hpp"
#include "desktop/ui/core/window_guard.hpp"
#include "desktop/ui/core/utf16.hpp"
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

// Every key the input binds, from a caret inside a line of two, does its
// own edit or move on the input it reaches (and a tab is text only in an
// input of many lines; escape and enter leave the text as it is).
TEST(TextInput, EachBoundKeyDoesItsEditOnTheInputItReaches) {
  InputPageFixture p;
  struct Case {
    const char* id;
    V keys;
    std::string want;
    size_t anchor, caret;
    std::string clipboard = {};
  } cases[] = {
      {"notes", {"left"}, "abc def\nabc def", 9, 9},
      {"notes", {"right"}, "abc def\nabc def", 11, 11},
      {"notes", {"shift-left"}, "abc def\nabc def", 10, 9},
      {"notes", {"shift-right"}, "abc def\nabc def", 10, 11},
      {"notes", {"ctrl-left"}, "abc def\nabc def", 8, 8},
      {"notes", {"ctrl-right"}, "abc def\nabc def", 11, 11},
      {"notes", {"ctrl-shift-left"}, "abc def\nabc def", 10, 8},
      {"notes", {"ctrl-shift-right"}, "abc def\nabc def", 10, 11},
      {"notes", {"up"}, "abc def\nabc def", 2, 2},
      {"notes", {"up", "down"}, "abc def\nabc def", 10, 10},
      {"notes", {"shift-up"}, "abc def\nabc def", 10, 2},
      {"notes", {"up", "shift-down"}, "abc def\nabc def", 2, 10},
      {"notes", {"home"}, "abc def\nabc def", 8, 8},
      {"notes", {"end"}, "abc def\nabc def", 15, 15},
      {"notes", {"shift-home"}, "abc def\nabc def", 10, 8},
      {"notes", {"shift-end"}, "abc def\nabc def", 10, 15},
      {"notes", {"ctrl-a"}, "abc def\nabc def", 0, 15},
      {"notes", {"backspace"}, "abc def\nac def", 9, 9},
      {"notes", {"shift-backspace"}, "abc def\nac def", 9, 9},
      {"notes", {"delete"}, "abc def\nab def", 10, 10},
      {"notes", {"ctrl-backspace"}, "abc def\nc def", 8, 8},
      {"notes", {"ctrl-delete"}, "abc def\nab def", 10, 10},
      {"notes", {"shift-home", "ctrl-c"}, "abc def\nabc def", 10, 8, "ab"},
      {"notes", {"shift-home", "ctrl-x"}, "abc def\nc def", 8, 8, "ab"},
      {"notes", {"shift-home", "ctrl-v"}, "abc def\nPc def", 9, 9, "P"},
      {"notes", {"backspace", "ctrl-z"}, "abc def\nabc def", 9, 10},
      {"notes", {"backspace", "ctrl-z", "ctrl-shift-z"}, "abc def\nac def", 9, 9},
      {"notes", {"tab"}, "abc def\nab\tc def", 11, 11},
      {"notes", {"escape"}, "abc def\nabc def", 10, 10},
      {"name", {"home"}, "abc def", 0, 0},
      {"name", {"end"}, "abc def", 7, 7},
      {"name", {"up"}, "abc def", 0, 0},
      {"name", {"tab"}, "abc def", 2, 2},
      {"name", {"enter"}, "abc def", 2, 2},
  };
  for (auto& c : cases) {
    bool multi = std::string_view(c.id) == "notes";
    p.t.click(c.id);
    p.page.input(c.id)->update(p.t.app, [&](TextInput& t, Context<TextInput>& cx) {
      t.set_text(multi ? "abc def\nabc def" : "abc def", cx);
      t.forget_history();
      t.set_caret(multi ? 10 : 2, cx);
    });
    p.t.set_clipboard_text("P");
    p.t.run_until_idle();
    p.w->build_and_layout();
    for (auto& k : c.keys) p.t.key(k);
    std::string keys;
    for (auto& k : c.keys) keys += k + " ";
    EXPECT_EQ(p.input(c.id).text(), c.want) << c.id << ": " << keys;
    EXPECT_EQ(p.input(c.id).anchor(), c.anchor) << c.id << ": " << keys;
    EXPECT_EQ(p.input(c.id).caret(), c.caret) << c.id << ": " << keys;
    if (!c.clipboard.empty()) {
      EXPECT_EQ(p.t.clipboard_text(), c.clipboard) << c.id << ": " << keys;
    }
  }
}

// A view may put a handler of its own in front of the input's (compose
// does, for an input method's quirks): the input's keys still edit it, and
// typed text goes through the handler in front.
TEST(TextInput, KeysStillEditUnderAHandlerPutInFront) {
  test::TestApp t;
  kit::init(t.app);
  auto input = t.app.create<TextInput>(t.app, TextInputOptions{});
  t.open([&](AppWindow& w) {
    Element e = TextInput::render(input, w, "field");
    e.input_handler(TextInput::input_handler(input, w.app()));
    return e;
  }, {400, 100});
  t.click("field");
  t.type("hello");
  t.key("left");
  t.key("backspace");
  t.key("ctrl-a");
  t.key("ctrl-c");
  EXPECT_EQ(input.read(t.app).text(), "helo");
  EXPECT_EQ(t.clipboard_text(), "helo");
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

// An input tall enough to show every row, and beside it, drawn in its
// place on demand, a fresh input given the same text: what an edit left
// must be what laying the text out from scratch makes.
struct WrapFixture {
  test::TestApp t;
  struct KitReady {
    explicit KitReady(App& app) { kit::init(app); }
  } ready{t.app};
  TextInputOptions opts;
  Entity<TextInput> edited;
  std::optional<Entity<TextInput>> fresh;
  bool show_fresh = false;
  AppWindow* w = nullptr;
  explicit WrapFixture(int max_rows = 400)
      : opts{.multi_line = true, .min_rows = 1, .max_rows = max_rows}, edited(t.app.create<TextInput>(t.app, opts)) {
    w = &t.open([this](AppWindow& win) {
      return div().p(px(16)).child(TextInput::render(show_fresh ? *fresh : edited, win, "notes").w(px(230)));
    }, {400, 4000});
    t.click("notes");
  }
  const std::string& text() { return edited.read(t.app).text(); }
  // The frame drawn with the caret at the text's end, and its row count.
  std::string frame() {
    Atlas mono(Atlas::Format::alpha8, 1024), color(Atlas::Format::rgba8, 256);
    Scene scene;
    w->draw(scene, mono, color);  // the input shown now is the one focused
    t.focus("notes");
    t.key("ctrl-a");
    t.key("right");
    scene = Scene();
    w->draw(scene, mono, color);
    const TextInput& in = (show_fresh ? *fresh : edited).read(t.app);
    return std::to_string(in.rows_shown()) + " rows\n" + test::TestApp::dump_scene(scene);
  }
  std::string fresh_frame(const std::string& s) {
    fresh = t.app.create<TextInput>(t.app, opts);
    fresh->update(t.app, [&](TextInput& in, Context<TextInput>& cx) { in.set_text(s, cx); });
    show_fresh = true;
    std::string f = frame();
    show_fresh = false;
    t.focus("notes");
    return f;
  }
  void paste(std::string s) {
    t.set_clipboard_text(std::move(s));
    t.key("ctrl-v");
  }
  void keys(std::initializer_list<const char*> ks) {
    for (const char* k : ks) t.key(k);
  }
};

// Where two dumps first differ, or nothing when they are equal.
std::string first_difference(const std::string& a, const std::string& b) {
  size_t line = 0, i = 0;
  for (; i < a.size() && i < b.size() && a[i] == b[i]; i++) line += a[i] == '\n';
  if (i == a.size() && i == b.size()) return {};
  size_t from = a.rfind('\n', i == 0 ? 0 : i - 1);
  from = from == std::string::npos ? 0 : from + 1;
  return "line " + std::to_string(line) + ": " + a.substr(from, a.find('\n', from) - from) + " | " +
         b.substr(from, b.find('\n', from) - from);
}

std::string long_line(int words, int seed) {
  std::string s;
  for (int i = 0; i < words; i++) s += (i % 9 ? "word" : "w") + std::to_string((i * 31 + seed) % 97) + " ";
  return s + "end";
}

// Edits within a wrapped line and across line boundaries (typing, a paste
// of several lines, a selection over lines deleted, a line split and
// joined, undo and redo of a paste, the whole text set again): the rows
// kept from before and those wrapped again make the rows of a fresh input.
TEST(TextInput, EditsLeaveTheRowsAFreshLayoutMakes) {
  const std::string base = long_line(120, 1) + "\nshort\n" + long_line(90, 2) + "\n\n" + long_line(60, 3);
  struct Case {
    const char* name;
    std::function<void(WrapFixture&)> edit;
  } cases[] = {
      {"typing at the end", [](WrapFixture& f) { f.t.type(" and more words typed at the end"); }},
      {"typing in a wrapped row", [](WrapFixture& f) {
         f.keys({"ctrl-a", "left", "down", "down", "end"});
         f.t.type("inserted");
       }},
      {"a paste of lines in a row", [](WrapFixture& f) {
         f.keys({"ctrl-a", "left", "down", "down", "end"});
         f.paste("one\ntwo words here\n" + long_line(30, 4));
       }},
      {"a selection over lines deleted", [](WrapFixture& f) {
         f.keys({"ctrl-a", "left", "down", "ctrl-right", "ctrl-right"});
         for (int i = 0; i < 40; i++) f.t.key("shift-down");
         f.t.key("backspace");
       }},
      {"a line split and joined again", [](WrapFixture& f) {
         f.keys({"ctrl-a", "left", "down", "down", "down", "ctrl-right", "ctrl-right", "enter"});
         f.keys({"up", "down", "home", "backspace", "backspace"});
       }},
      {"a paste undone", [](WrapFixture& f) {
         f.keys({"ctrl-a", "left", "down", "end"});
         f.paste("x\ny\n" + long_line(20, 5) + "\nz");
         f.t.key("ctrl-z");
       }},
      {"a paste undone and redone", [](WrapFixture& f) {
         f.keys({"ctrl-a", "left", "down", "end"});
         f.paste("x\ny\n" + long_line(20, 5) + "\nz");
         f.keys({"ctrl-z", "ctrl-shift-z"});
       }},
      {"the text set again with lines changed", [](WrapFixture& f) {
         std::string s = f.text();
         s.replace(300, 900, "a few words\nand another line\nin place of many");
         f.edited.update(f.t.app, [&](TextInput& in, Context<TextInput>& cx) { in.set_text(s, cx); });
       }},
  };
  for (auto& c : cases) {
    WrapFixture f;
    f.paste(base);
    ASSERT_EQ(f.text(), base);
    f.frame();  // every line laid out before the edit
    c.edit(f);
    std::string got = f.frame(), text = f.text();
    EXPECT_EQ(first_difference(got, f.fresh_frame(text)), "") << c.name;
    EXPECT_GT(std::stoi(got), 20) << c.name << ": rows shown";
  }
  // Undo gives back the text before the paste, redo the text with it.
  WrapFixture f;
  f.paste(base);
  f.keys({"ctrl-a", "left", "down", "end"});
  size_t at = f.edited.read(f.t.app).caret();
  f.paste("x\ny\nz");
  EXPECT_EQ(f.text(), base.substr(0, at) + "x\ny\nz" + base.substr(at));
  f.t.key("ctrl-z");
  EXPECT_EQ(f.text(), base);
  f.t.key("ctrl-shift-z");
  EXPECT_EQ(f.text(), base.substr(0, at) + "x\ny\nz" + base.substr(at));
}

// A click at the left and at the right end of each row shown of one long
// wrapped line finds that row's start and end, as the text system wraps
// the line at the input's width: before and after a key in its middle.
TEST(TextInput, HitTestingOnAWrappedLongLineFindsEachRow) {
  WrapFixture f(8);
  f.paste(long_line(2500, 7));
  const Theme& th = theme(f.t.app);
  float line_h = std::round(th.font_size * 1.25f);
  for (int round = 0; round < 2; round++) {
    if (round == 1) {
      for (int i = 0; i < 60; i++) f.t.key("up");
      f.t.type("typed in the middle ");
    }
    Rect b = *f.w->bounds_of("notes");
    // The border of one pixel and the padding of 8 and 4 pixels.
    float left = b.x + 9, top = b.y + 5, width = b.w - 18;
    std::string line = f.text();
    TextRun run{line.size(), Font{th.font_family, {}, 400, FontStyle::upright}, {1, 1, 1, 1}};
    auto want = f.t.app.text().wrap(line, th.font_size, std::span(&run, 1), width);
    ASSERT_GT(want.size(), 100u);
    std::optional<size_t> first;
    for (int k = 0; k < 8; k++) {
      float y = top + (float(k) + 0.5f) * line_h;
      f.t.press({left + 0.5f, y});
      f.t.release({left + 0.5f, y});
      size_t start = f.edited.read(f.t.app).caret();
      if (!first) {
        auto it = std::find_if(want.begin(), want.end(), [&](const WrappedLine& l) { return l.start == start; });
        ASSERT_NE(it, want.end()) << "round " << round << ": no row starts at " << start;
        first = size_t(it - want.begin());
        if (round == 1) {
          EXPECT_GT(*first, 10u) << "the middle shown";
          EXPECT_LT(*first + 20, want.size()) << "the middle shown";
        }
      }
      ASSERT_LT(*first + size_t(k), want.size());
      const WrappedLine& row = want[*first + size_t(k)];
      EXPECT_EQ(start, row.start) << "round " << round << " row " << k;
      f.t.press({left + width - 1, y});
      f.t.release({left + width - 1, y});
      EXPECT_EQ(f.edited.read(f.t.app).caret(), row.end) << "round " << round << " row " << k;
    }
  }
}

// The caret after spaces that end a line is drawn after them, where End
// and a click past the line's end take it, as after any other character.
TEST(TextInput, TheCaretAfterTrailingSpacesStaysInView) {
  WrapFixture f(8);
  auto caret_x = [&]() -> std::optional<float> {
    Atlas mono(Atlas::Format::alpha8, 1024), color(Atlas::Format::rgba8, 256);
    Scene scene;
    f.w->draw(scene, mono, color);
    std::string dump = test::TestApp::dump_scene(scene);
    // The caret: a quad 1.5 pixels wide.
    size_t at = dump.find(" 1.5x");
    if (at == std::string::npos) return std::nullopt;
    size_t from = dump.rfind("quad ", at) + 5;
    return std::stof(dump.substr(from, dump.find(',', from) - from));
  };
  f.t.type("hello");
  auto word = caret_x();
  ASSERT_TRUE(word);
  f.t.type("  ");
  auto spaces = caret_x();
  ASSERT_TRUE(spaces) << "a caret after the spaces";
  EXPECT_GT(*spaces, *word + 4);
  f.keys({"home", "end"});
  EXPECT_EQ(f.edited.read(f.t.app).caret(), 7u) << "End goes past the spaces";
  Rect b = *f.w->bounds_of("notes");
  f.t.press({b.x + b.w - 10, b.y + 10});
  f.t.release({b.x + b.w - 10, b.y + 10});
  EXPECT_EQ(f.edited.read(f.t.app).caret(), 7u) << "a click past the end lands after the spaces";
  // A wrapped line's last row too.
  f.t.type(long_line(40, 9) + "   ");
  size_t end = f.text().size();
  f.keys({"home", "end"});
  EXPECT_EQ(f.edited.read(f.t.app).caret(), end);
  EXPECT_TRUE(caret_x());
}

// An editor filling a pane of fixed height over a line of 400 KB and many
// short lines: a frame shapes only about the rows the pane holds, wherever
// the caret is placed, and the rows made so far start where the text
// system's wrap of the whole line starts them.
TEST(TextInput, AFillingInputWrapsOnlyTheRowsInView) {
  test::TestApp t;
  struct KitReady {
    explicit KitReady(App& app) { kit::init(app); }
  } ready{t.app};
  auto input = t.app.create<TextInput>(
      t.app, TextInputOptions{.multi_line = true, .min_rows = 1, .max_rows = 1 << 20, .fill = true});
  AppWindow& w = t.open([&](AppWindow& win) {
    return div().flex_col().size(px(300), px(240)).child(
        TextInput::render(input, win, "editor").grow(1).basis(px(0)).min_h(px(0)));
  }, {400, 400});
  std::string line = long_line(60000, 3), text = line;
  for (int i = 0; i < 5000; i++) text += "\nshort line " + std::to_string(i);
  auto place = [&](size_t at) {
    input.update(t.app, [&](TextInput& in, Context<TextInput>& cx) {
      in.set_text(text, cx);
      in.set_caret(at, cx);
    });
    Atlas mono(Atlas::Format::alpha8, 1024), color(Atlas::Format::rgba8, 256);
    Scene scene;
    w.draw(scene, mono, color);
  };
  const Theme& th = theme(t.app);
  float line_h = std::round(th.font_size * 1.25f);
  Rect b = *w.bounds_of("editor");
  // Its border and padding around the rows.
  float width = b.w - 18;
  std::vector<TextRun> runs{TextRun{line.size(), Font{th.font_family, {}, 400, FontStyle::upright}, th.foreground}};
  auto whole = t.app.text().wrap(line, th.font_size, runs, width);
  ASSERT_GT(whole.size(), 2000u) << "the line wraps into many rows";
  auto row_start = [&](size_t at) {
    auto it = std::upper_bound(whole.begin(), whole.end(), at, [](size_t v, const WrappedLine& r) { return v < r.start; });
    return std::prev(it)->start;
  };
  struct Case {
    const char* name;
    size_t at;
  } cases[] = {{"at the start", 0}, {"a third in", line.size() / 3}, {"in the middle", line.size() / 2},
               {"two rows before its end", whole[whole.size() - 3].start + 2}};
  for (auto& c : cases) {
    // A fresh input each time: nothing wrapped before.
    input = t.app.create<TextInput>(t.app, TextInputOptions{.multi_line = true, .min_rows = 1, .max_rows = 1 << 20, .fill = true});
    t.app.text().finish_frame();
    t.app.text().finish_frame();
    place(c.at);
    EXPECT_FLOAT_EQ(w.bounds_of("editor")->h, b.h) << c.name << ": it keeps the pane's height";
    int rows = input.read(t.app).rows_shown();
    EXPECT_EQ(rows, int((b.h - 10) / line_h)) << c.name;
    EXPECT_LT(t.app.text().cached_lines(), 600u) << c.name << ": lines shaped for one frame";
    w.focus(input.read(t.app).focus_handle());
    t.key("home");
    EXPECT_EQ(input.read(t.app).caret(), row_start(c.at)) << c.name;
    t.key("down");
    t.key("home");
    size_t next = input.read(t.app).caret();
    EXPECT_EQ(next, row_start(next)) << c.name << ": the next row";
    EXPECT_GT(next, row_start(c.at)) << c.name;
  }
  // Past the long line, a short line's caret: the rows before it in the
  // pane are the long line's last ones.
  place(line.size() + 1);
  w.focus(input.read(t.app).focus_handle());
  t.key("up");
  t.key("home");
  EXPECT_EQ(input.read(t.app).caret(), whole.back().start);
}

// Inputs as tall as their text in scrolled panes, each in a window of its
// own, drawn and clicked alike: what is drawn with the pane scrolled to a
// place, the caret's box and where clicks put the caret.
struct TallPanes {
  test::TestApp t;
  struct KitReady {
    explicit KitReady(App& app) { kit::init(app); }
  } ready{t.app};
  struct Pane {
    Entity<TextInput> input;
    ScrollHandle scroll;
    AppWindow* w = nullptr;
    float width = 250;
  };
  std::vector<Pane> panes;
  void add(int max_rows) {
    panes.push_back({t.app.create<TextInput>(t.app, TextInputOptions{.multi_line = true, .min_rows = 1, .max_rows = max_rows}), {}});
    Pane& p = panes.back();
    p.w = &t.open([this, i = panes.size() - 1](AppWindow& win) {
      return div().id("pane").w(px(panes[i].width + 12)).h(px(600)).flex_col().overflow_scroll().track_scroll(panes[i].scroll).child(
          TextInput::render(panes[i].input, win, "doc").w(px(panes[i].width)).shrink(0));
    }, {300, 620});
  }
  void set(Pane& p, const std::string& text, size_t caret) {
    p.input.update(t.app, [&](TextInput& in, Context<TextInput>& cx) {
      in.set_text(text, cx);
      in.set_caret(caret, cx);
    });
    t.run_until_idle();
  }
  // The pane scrolled to y, what is drawn, the caret's box and where three
  // clicks across the pane put the caret.
  std::string look(Pane& p, float y) {
    p.scroll.scroll_to(y);
    p.w->refresh();
    t.run_until_idle();
    Atlas mono(Atlas::Format::alpha8, 1024), color(Atlas::Format::rgba8, 256);
    Scene scene;
    p.w->draw(scene, mono, color);
    std::string out = "height " + std::to_string(p.w->bounds_of("doc")->h) + "\n" + test::TestApp::dump_scene(scene);
    const TextInput& in = p.input.read(t.app);
    auto h = TextInput::input_handler(p.input, t.app);
    EventContext cx{*p.w, t.app, "doc"};
    size_t u = byte_to_utf16(in.text(), in.caret());
    auto box = h->bounds_for_range({u, u}, cx);
    out += box ? "caret box " + std::to_string(box->x) + "," + std::to_string(box->y) + "\n" : "caret box none\n";
    for (Point at : {Point{20, 30}, Point{140, 300}, Point{240, 590}}) {
      t.press(at, p.w);
      t.release(at, p.w);
      out += "click at " + std::to_string(p.input.read(t.app).caret()) + "\n";
    }
    return out;
  }
};

// An input as tall as its text shows what one that walks every row shows
// (a text shorter than the most rows either lays out), wherever its caret
// and the scroll are, the caret at the start and at the end of wrapped
// rows too; and after edits (a key in a wrapped row, rows more in a line,
// lines split, pasted, deleted, undone, the pane narrower, the text set
// again) a long one shows what a fresh one given the same text shows.
TEST(TextInput, AnInputAsTallAsItsTextShowsTheRowsOfItsText) {
  std::string text;
  for (int i = 0; i < 40; i++) text += i % 3 ? long_line(i % 4 ? 14 : 3, i) + "\n" : "\n";
  {
    TallPanes f;
    f.add(100000);  // counts its rows
    f.add(200);     // walks them
    const TextInput& in = f.panes[0].input.read(f.t.app);
    f.set(f.panes[0], text, 0);
    size_t wrap = in.text().find(' ', 60);
    for (size_t caret : {size_t(0), text.size() / 3, wrap, wrap + 1, text.size() / 2 + 7, text.size()}) {
      for (float y : {0.f, 180.f, 5000.f}) {
        f.set(f.panes[0], text, caret);
        f.set(f.panes[1], text, caret);
        std::string a = f.look(f.panes[0], y), b = f.look(f.panes[1], y);
        EXPECT_EQ(first_difference(a, b), "") << "caret " << caret << ", scrolled to " << y;
      }
    }
  }
  std::string base;
  for (int i = 0; i < 1500; i++) base += i % 5 == 2 ? long_line(30, i) + "\n" : i % 7 ? "line " + std::to_string(i) + "\n" : "\n";
  struct Case {
    const char* name;
    std::function<void(TallPanes&)> edit;
  } cases[] = {
      {"a key in a wrapped row", [](TallPanes& f) { f.t.type("typed"); }},
      {"rows more in a line", [](TallPanes& f) { f.t.type(" and words typed into the line until it takes two rows more than it did"); }},
      {"a line split", [](TallPanes& f) { f.t.key("enter"); }},
      {"lines pasted", [](TallPanes& f) {
         f.t.set_clipboard_text("one\ntwo words\n" + long_line(40, 9) + "\n\nlast");
         f.t.key("ctrl-v");
       }},
      {"lines deleted", [](TallPanes& f) {
         for (int i = 0; i < 30; i++) f.t.key("shift-down");
         f.t.key("backspace");
       }},
      {"a paste undone", [](TallPanes& f) {
         f.t.set_clipboard_text("x\ny\n" + long_line(20, 5));
         f.t.key("ctrl-v");
         f.t.key("ctrl-z");
       }},
      {"a line joined to the one before", [](TallPanes& f) {
         f.t.key("home");
         f.t.key("backspace");
         f.t.key("backspace");
       }},
      {"a narrower pane", [](TallPanes& f) {
         for (auto& p : f.panes) p.width = 150;
       }},
      {"two edits and a narrower pane before a frame", [](TallPanes& f) {
         f.panes[0].input.update(f.t.app, [](TextInput& in, Context<TextInput>& cx) {
           in.insert_text("one\ntwo " + long_line(12, 3), cx);
           in.replace_text(4000, 2500, "x\ny z\n" + long_line(25, 4), cx);
         });
         for (auto& p : f.panes) p.width = 150;
       }},
      {"the text set again", [](TallPanes& f) {
         std::string s = f.panes[0].input.read(f.t.app).text();
         s.replace(2000, 3000, "a few words\nin place of many");
         f.set(f.panes[0], s, s.size() / 2);
       }},
  };
  for (auto& c : cases) {
    TallPanes f;
    f.add(1 << 20);
    f.add(1 << 20);
    TallPanes::Pane &edited = f.panes[0], &fresh = f.panes[1];
    f.set(edited, base, base.size() / 2 + 3);
    f.look(edited, 9000);  // laid out before the edit
    f.set(edited, base, base.size() / 2 + 3);
    f.t.focus("doc", edited.w);
    c.edit(f);
    const TextInput& in = edited.input.read(f.t.app);
    std::string text = in.text();
    size_t caret = in.caret();
    for (float y : {0.f, 9000.f, 1e9f}) {
      f.set(fresh, text, caret);
      f.t.focus("doc", fresh.w);
      edited.input.update(f.t.app, [&](TextInput& x, Context<TextInput>& cx) { x.set_caret(caret, cx); });
      std::string a = f.look(edited, y), b = f.look(fresh, y);
      EXPECT_EQ(first_difference(a, b), "") << c.name << ", scrolled to " << y;
    }
  }
}

// An input as tall as its text measured alone (as a flex row measures an
// item's basis, at a width it is not laid out at) is as tall as a fresh
// input of the same text laid out at that width, after each of a run of
// edits: the kept sum of its lines' counts loses the rows of the lines an
// edit took away and gains those of the lines it made, one edit or two
// before a measure, and a composition counts in place of its selection.
TEST(TextInput, AnInputAsTallAsItsTextMeasuresAtAnotherWidthWhatAFreshOneLaysOut) {
  std::string base;
  for (int i = 0; i < 60; i++) base += i % 3 ? long_line(i % 4 ? 12 : 30, i) + "\n" : "line " + std::to_string(i) + "\n";
  using Pane = TallPanes::Pane;
  auto at_line = [](const TextInput& in, int line) {
    size_t at = 0;
    for (int i = 0; i < line; i++) at = in.text().find('\n', at) + 1;
    return at;
  };
  using Step = std::function<void(TallPanes&, Pane&)>;
  auto edit = [](std::function<void(TextInput&, Context<TextInput>&)> e) {
    return [e](TallPanes& f, Pane& p) { p.input.update(f.t.app, e); };
  };
  auto caret_at = [&](int line, size_t plus) {
    return [=](TallPanes& f, Pane& p) {
      p.input.update(f.t.app, [&](TextInput& in, Context<TextInput>& cx) { in.set_caret(at_line(in, line) + plus, cx); });
      f.t.run_until_idle();
    };
  };
  auto keys = [](std::vector<std::string> ks) {
    return [ks](TallPanes& f, Pane& p) {
      for (const auto& k : ks) f.t.key(k, p.w);
    };
  };
  std::string pasted;
  for (int i = 0; i < 25; i++) pasted += i % 2 ? long_line(20, i) + "\n" : "pasted " + std::to_string(i) + "\n";
  struct Case {
    const char* name;
    std::vector<Step> steps;  // measured after each
  } cases[] = {
      {"words typed into the middle of a wrapped line",
       {caret_at(4, 40), [](TallPanes& f, Pane& p) { f.t.type(" and a run of words typed in until the line wraps again", p.w); },
        [](TallPanes& f, Pane& p) { f.t.type(" more", p.w); }}},
      {"a wrapped line deleted",
       {edit([&](TextInput& in, Context<TextInput>& cx) {
          size_t a = at_line(in, 7);
          in.replace_text(a, at_line(in, 8) - a, "", cx);
        }),
        edit([&](TextInput& in, Context<TextInput>& cx) {
          size_t a = at_line(in, 1);
          in.replace_text(a, at_line(in, 2) - a, "", cx);
        })}},
      {"many lines pasted",
       {caret_at(10, 15),
        [&](TallPanes& f, Pane& p) {
          f.t.set_clipboard_text(pasted);
          f.t.key("ctrl-v", p.w);
        },
        keys({"ctrl-z"}), keys({"ctrl-shift-z"})}},
      {"lines joined and split",
       {caret_at(5, 0), keys({"backspace"}), keys({"backspace"}), keys({"enter"})}},
      {"two edits before a measure",
       {caret_at(2, 3), [&](TallPanes& f, Pane& p) {
          f.t.type("typed words", p.w);
          p.input.update(f.t.app, [&](TextInput& in, Context<TextInput>& cx) {
            in.replace_text(at_line(in, 20), 0, pasted, cx);
            in.replace_text(at_line(in, 40), at_line(in, 44) - at_line(in, 40), "x\n", cx);
          });
        }}},
      {"a composition over lines",
       {caret_at(4, 10), keys({"shift-down", "shift-down"}),
        [](TallPanes& f, Pane& p) { f.t.ime_preedit("\xe3\x81\x8b\xe3\x81\xaa words of a composition long enough to wrap", p.w); },
        [](TallPanes& f, Pane& p) { f.t.ime_preedit("ka", p.w); }}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TallPanes f;
    f.add(1 << 20);
    f.add(1 << 20);
    Pane &edited = f.panes[0], &fresh = f.panes[1];
    // The edited input is laid out 232 wide in its pane, its text measured
    // 200 wide; the fresh one is laid out at 200.
    fresh.width = 218;
    auto measure = [&](Pane& p) {
      // The text's own box, as the input's row measures it: a measure of
      // the row would place the box, and lay the text out, at that width.
      Element box = std::move(TextInput::render(p.input, *p.w, "doc").children.at(0));
      box.style.width = px(200);
      return ui::measure_alone(box, TextStyle{}, f.t.app.text(), internal::default_rem).h + 10;
    };
    f.set(edited, base, 0);
    f.t.focus("doc", edited.w);
    f.set(fresh, base, 0);
    EXPECT_EQ(measure(edited), fresh.w->bounds_of("doc")->h) << "before the edits";
    for (size_t i = 0; i < c.steps.size(); i++) {
      c.steps[i](f, edited);
      f.t.run_until_idle();
      const TextInput& in = edited.input.read(f.t.app);
      std::string shown = in.text();
      if (!in.marked().empty()) shown.replace(std::min(in.anchor(), in.caret()), std::max(in.anchor(), in.caret()) - std::min(in.anchor(), in.caret()), in.marked());
      f.set(fresh, shown, 0);
      EXPECT_EQ(measure(edited), fresh.w->bounds_of("doc")->h) << "after step " << i;
    }
  }
}

// Composing in an input as tall as its text shows what composing in one
// that walks every row shows, and the input method's boxes (where the
// composition starts, its caret) are the same: in a wrapped row and at its
// end, long enough to give its line rows more, in place of a selection
// across lines either way, at the text's start and end, committed,
// cancelled, with the text edited elsewhere before and after it while it
// stands, and with the pane made narrower; the pane scrolled to the start,
// the middle and the end.
TEST(TextInput, ComposingInAnInputAsTallAsItsTextShowsWhatOneThatWalksItsRowsShows) {
  std::string text;
  for (int i = 0; i < 100; i++) text += i % 3 ? long_line(i % 4 ? 14 : 3, i) + "\n" : "\n";
  const size_t wrap = text.find(' ', 60), middle = text.size() / 2 + 7, third = text.size() / 3;
  std::string words;
  for (int i = 0; i < 30; i++) words += "\xe3\x81\x8b\xe3\x81\xaa " + std::to_string(i) + " ";
  using Pane = TallPanes::Pane;
  auto preedit = [](std::initializer_list<std::string> keys) {
    return [keys = std::vector<std::string>(keys)](TallPanes& f, Pane& p) {
      for (const auto& k : keys) f.t.ime_preedit(k, p.w);
    };
  };
  auto selected = [](int down, int up) {
    return [down, up](TallPanes& f, Pane& p) {
      for (int i = 0; i < down; i++) f.t.key("shift-down", p.w);
      for (int i = 0; i < up; i++) f.t.key("shift-up", p.w);
      f.t.ime_preedit("k", p.w);
      f.t.ime_preedit("kana", p.w);
    };
  };
  auto edited_elsewhere = [](size_t at, size_t removed, std::string ins) {
    return [at, removed, ins](TallPanes& f, Pane& p) {
      f.t.ime_preedit("kan", p.w);
      p.input.update(f.t.app, [&](TextInput& in, Context<TextInput>& cx) { in.replace_text(at, removed, ins, cx); });
      f.t.ime_preedit("kana", p.w);
    };
  };
  struct Case {
    const char* name;
    size_t caret;
    std::function<void(TallPanes&, Pane&)> compose;
  } cases[] = {
      {"in a wrapped row", wrap + 1, preedit({"k", "ka", "kana"})},
      {"at the end of a wrapped row", wrap, preedit({"k", "kana"})},
      {"rows more in its line", middle, preedit({"k", words})},
      {"rows fewer again", middle, preedit({words, "ka"})},
      {"in place of lines selected", third, selected(12, 0)},
      {"in place of lines selected upwards", middle, selected(0, 9)},
      {"at the start", 0, preedit({"kana"})},
      {"at the end", text.size(), preedit({"ka", words})},
      {"committed", middle, [](TallPanes& f, Pane& p) {
         f.t.ime_preedit("kana", p.w);
         f.t.ime_commit("\xe6\xbc\xa2\xe5\xad\x97", p.w);
       }},
      {"cancelled", middle, preedit({"kana", ""})},
      {"the pane narrower", third, [&](TallPanes& f, Pane& p) {
         selected(3, 0)(f, p);
         p.width = 240;  // and the walking one's rows still fewer than its most
       }},
      {"the text edited elsewhere before it", middle, edited_elsewhere(10, 300, "one\ntwo " + long_line(12, 3))},
      {"the text edited elsewhere after it", third, edited_elsewhere(middle, 400, long_line(20, 5))},
  };
  for (auto& c : cases) {
    for (float y : {0.f, 180.f, 900.f, 1500.f, 5000.f}) {
      TallPanes f;
      f.add(100000);  // counts its rows
      f.add(250);     // walks them
      std::string got[2];
      for (int i = 0; i < 2; i++) {
        Pane& p = f.panes[size_t(i)];
        f.set(p, text, c.caret);
        f.t.focus("doc", p.w);
        c.compose(f, p);
        p.scroll.scroll_to(y);
        p.w->refresh();
        f.t.run_until_idle();
        // Looked at before the clicks of look, which would end the composition.
        const TextInput& in = p.input.read(f.t.app);
        auto h = TextInput::input_handler(p.input, f.t.app);
        EventContext cx{*p.w, f.t.app, "doc"};
        std::string& out = got[i];
        out = "marked " + in.marked() + " over " + std::to_string(in.anchor()) + "-" + std::to_string(in.caret()) + "\n";
        auto marked = h->marked_range(cx);
        auto sel = h->selected_range(cx);
        for (auto u : {marked ? std::optional<size_t>(marked->start) : std::nullopt,
                       sel ? std::optional<size_t>(sel->range.end) : std::nullopt}) {
          auto box = u ? h->bounds_for_range({*u, *u}, cx) : std::nullopt;
          out += box ? "box " + std::to_string(box->x) + "," + std::to_string(box->y) + "\n" : "box none\n";
        }
        out += f.look(p, y);
      }
      EXPECT_EQ(first_difference(got[0], got[1]), "") << c.name << ", scrolled to " << y;
    }
  }
}

// Composing in a long text, in an input as tall as it in a scrolled pane
// and in one of 300 rows that scrolls to its caret, shows what an input
// given the text as shown (the composition in place of the selection, the
// caret at its end) shows but for the composition's underline, with the
// caret's box where that one's is.
TEST(TextInput, ComposingInALongTextShowsTheTextAsShownByTheComposition) {
  std::string text;
  for (int i = 0; i < 1500; i++) text += i % 5 == 2 ? long_line(30, i) + "\n" : i % 7 ? "line " + std::to_string(i) + "\n" : "\n";
  std::string words;
  for (int i = 0; i < 30; i++) words += "\xe3\x81\x8b\xe3\x81\xaa " + std::to_string(i) + " ";
  const size_t long_middle = text.find('\n', text.size() / 2 + 40) + 1 + 100;
  ASSERT_GT(text.find('\n', long_middle) - long_middle, 60u) << "in a long line";
  auto drawn = [](TallPanes::Pane& p, TallPanes& f, float y) {
    p.scroll.scroll_to(y);
    p.w->refresh();
    f.t.run_until_idle();
    Atlas mono(Atlas::Format::alpha8, 1024), color(Atlas::Format::rgba8, 256);
    Scene scene;
    p.w->draw(scene, mono, color);
    std::string all = test::TestApp::dump_scene(scene), kept = "height " + std::to_string(p.w->bounds_of("doc")->h) + "\n";
    for (size_t at = 0; at < all.size();) {
      size_t e = all.find('\n', at);
      std::string line = all.substr(at, e - at + 1);
      if (line.rfind("decoration", 0) != 0) kept += line;
      at = e + 1;
    }
    auto h = TextInput::input_handler(p.input, f.t.app);
    EventContext cx{*p.w, f.t.app, "doc"};
    auto sel = h->selected_range(cx);
    auto box = sel ? h->bounds_for_range({sel->range.end, sel->range.end}, cx) : std::nullopt;
    return kept + (box ? "caret box " + std::to_string(box->x) + "," + std::to_string(box->y) + "\n" : "caret box none\n");
  };
  struct Case {
    const char* name;
    size_t caret;
    int down;  // lines selected
    std::vector<std::string> keys;
    bool scrolls_itself;
    // The input method names the text it composes in place of, from the
    // caret's line to this byte, the view at the text's end.
    size_t reconverts_to = 0;
  } cases[] = {
      {"at the start", 0, 0, {"k", "kana"}, false},
      {"in a long line", long_middle, 0, {"k", "kana"}, false},
      {"rows more in a long line", long_middle, 0, {"k", words}, false},
      {"at the end", text.size(), 0, {"ka", words}, false},
      {"in place of lines selected", text.size() / 3, 20, {"k", "kana"}, false},
      {"at the start, scrolling itself", 0, 0, {"k", "kana"}, true},
      {"in the middle, scrolling itself", long_middle, 0, {"k", words}, true},
      {"at the end, scrolling itself", text.size(), 0, {"ka", words}, true},
      {"in place of lines named, scrolling itself", text.size() / 3, 0, {"kana", words}, true, text.size() / 3 + 3000},
      {"in place of lines named", text.size() / 3, 0, {"kana", words}, false, text.size() / 3 + 3000},
  };
  for (auto& c : cases) {
    TallPanes f;
    f.add(c.scrolls_itself ? 300 : 1 << 20);
    f.add(c.scrolls_itself ? 300 : 1 << 20);
    TallPanes::Pane &composing = f.panes[0], &plain = f.panes[1];
    f.set(composing, text, c.reconverts_to ? text.size() : c.caret);
    f.t.focus("doc", composing.w);
    for (int i = 0; i < c.down; i++) f.t.key("shift-down", composing.w);
    if (c.reconverts_to) {
      auto h = TextInput::input_handler(composing.input, f.t.app);
      EventContext cx{*composing.w, f.t.app, "doc"};
      h->replace_and_mark(Utf16Range{c.caret, c.reconverts_to}, "k", std::nullopt, cx);
      f.t.run_until_idle();
    }
    for (const auto& k : c.keys) f.t.ime_preedit(k, composing.w);
    const TextInput& in = composing.input.read(f.t.app);
    ASSERT_FALSE(in.marked().empty()) << c.name;
    size_t lo = std::min(in.anchor(), in.caret()), hi = std::max(in.anchor(), in.caret());
    ASSERT_EQ(hi > lo, c.down > 0 || c.reconverts_to > 0) << c.name;
    std::string shown = text.substr(0, lo) + in.marked() + text.substr(hi);
    f.set(plain, shown, c.reconverts_to ? shown.size() : c.caret);
    f.t.focus("doc", plain.w);
    // Where the first key of the composition brought the view.
    if (c.reconverts_to) {
      plain.input.update(f.t.app, [&](TextInput& x, Context<TextInput>& cx) { x.set_caret(lo + 1, cx); });
      f.t.run_until_idle();
    }
    plain.input.update(f.t.app, [&](TextInput& x, Context<TextInput>& cx) { x.set_caret(lo + in.marked().size(), cx); });
    f.t.run_until_idle();
    for (float y : {0.f, 9000.f, 1e9f}) {
      std::string a = drawn(composing, f, y), b = drawn(plain, f, y);
      EXPECT_EQ(first_difference(a, b), "") << c.name << ", scrolled to " << y;
    }
  }
}

// A word more in the middle of a long line of even words moves every row
// after it: the paste lays out the rows near it and in view, not the rest
// of the line, and the rows made later, up to the line's end, are those of
// a fresh input.
TEST(TextInput, AnEditThatMovesEveryRowAfterItLaysOutOnlyTheRowsNearIt) {
  WrapFixture f(8);
  // Words of b and p, as wide as each other in the interface's face (and
  // kerned alike), and each row's text its own.
  auto word = [](int i) {
    std::string w;
    for (int k = 0; k < 12; k++) w += (i * 1237 % 4096) >> k & 1 ? 'b' : 'p';
    return w + " ";
  };
  const Theme& th = theme(f.t.app);
  std::set<float> widths;
  for (int i = 0; i < 4096; i += 13) {
    TextRun run{13, Font{th.font_family, {}, 400, FontStyle::upright}, {1, 1, 1, 1}};
    widths.insert(f.t.app.text().shape_line(word(i), th.font_size, std::span(&run, 1)).width);
  }
  ASSERT_EQ(widths.size(), 1u) << "words of one width";
  std::string even;
  for (int i = 0; even.size() < 40000; i++) even += word(i);
  f.paste(even);
  f.edited.update(f.t.app, [&](TextInput& in, Context<TextInput>& cx) { in.set_caret(even.size() / 2 / 13 * 13, cx); });
  TextSystem& ts = f.t.app.text();
  // Twice: from the rows of the whole line, and from those made so far.
  for (int round = 0; round < 2; round++) {
    ts.finish_frame();
    ts.finish_frame();
    f.paste(word(round));
    EXPECT_LT(ts.cached_lines(), 60u) << "round " << round << ": rows laid out for one paste";
  }
  EXPECT_EQ(f.text().size(), even.size() + 26);
  std::string got = f.frame();
  EXPECT_EQ(first_difference(got, f.fresh_frame(f.text())), "");
  EXPECT_EQ(got.substr(0, got.find('\n')), "8 rows");
}

// A one-line input beside a fresh one given the same text, drawn in its
// place on demand, both looked at the same way: the caret taken to the
// start and then to a place, so that the view ends at it.
struct OneLineFixture {
  test::TestApp t;
  struct KitReady {
    explicit KitReady(App& app) { kit::init(app); }
  } ready{t.app};
  Entity<TextInput> edited = t.app.create<TextInput>(t.app, TextInputOptions{});
  std::optional<Entity<TextInput>> fresh;
  bool show_fresh = false;
  AppWindow* w = nullptr;
  OneLineFixture() {
    w = &t.open([this](AppWindow& win) {
      return div().p(px(16)).child(TextInput::render(show_fresh ? *fresh : edited, win, "name").w(px(360)));
    }, {800, 200});
    t.click("name");
  }
  Entity<TextInput>& shown() { return show_fresh ? *fresh : edited; }
  const std::string& text() { return edited.read(t.app).text(); }
  void caret(size_t at) {
    shown().update(t.app, [&](TextInput& in, Context<TextInput>& cx) { in.set_caret(at, cx); });
    t.run_until_idle();
  }
  Scene draw() {
    Atlas mono(Atlas::Format::alpha8, 1024), color(Atlas::Format::rgba8, 256);
    Scene scene;
    w->draw(scene, mono, color);
    return scene;
  }
  // What is drawn with the view ending at q, and where three clicks across
  // the input put the caret.
  std::string view(size_t q) {
    caret(0);
    draw();
    caret(q);
    std::string out = test::TestApp::dump_scene(draw());
    Rect b = *w->bounds_of("name");
    for (float x : {b.x + 12, b.x + b.w / 2, b.x + b.w - 12}) {
      t.press({x, b.y + b.h / 2});
      t.release({x, b.y + b.h / 2});
      out += "click at " + std::to_string(shown().read(t.app).caret()) + "\n";
    }
    return out;
  }
  std::string fresh_view(size_t q) {
    fresh = t.app.create<TextInput>(t.app, TextInputOptions{});
    fresh->update(t.app, [&](TextInput& in, Context<TextInput>& cx) { in.set_text(text(), cx); });
    show_fresh = true;
    t.focus("name");
    draw();
    std::string v = view(q);
    show_fresh = false;
    t.focus("name");
    draw();
    return v;
  }
  void paste(std::string s) {
    t.set_clipboard_text(std::move(s));
    t.key("ctrl-v");
  }
};

// A one-line input over a line of many pieces: after edits at its end, in
// its middle, over the joint of two pieces, of a paste and of its undo,
// what is drawn around a place and where clicks land are what a fresh
// input shows; a selection over a joint is painted once.
TEST(TextInput, AOneLineInputOfALongLineShowsWhatAFreshOneShows) {
  const std::string line = long_line(4500, 4);
  ASSERT_GT(line.size(), 6 * kLinePiece);
  const size_t joint = line_piece_end(line, 0), mid = line.size() / 2;
  struct Case {
    const char* name;
    std::function<size_t(OneLineFixture&)> edit;  // where to look after it
  } cases[] = {
      {"typing at the end", [](OneLineFixture& f) {
         f.t.type(" and more words");
         return f.text().size();
       }},
      {"typing in the middle", [&](OneLineFixture& f) {
         f.caret(mid);
         f.t.type("typed here ");
         return mid + 8;
       }},
      {"a stretch over a joint deleted", [&](OneLineFixture& f) {
         f.caret(joint - 30);
         for (int i = 0; i < 60; i++) f.t.key("shift-right");
         f.t.key("backspace");
         return joint - 25;
       }},
      {"a space taken out at a joint", [&](OneLineFixture& f) {
         f.caret(joint);
         f.t.key("backspace");
         return joint - 4;
       }},
      {"a word typed at a joint", [&](OneLineFixture& f) {
         f.caret(joint);
         f.t.type("x");
         return joint + 1;
       }},
      {"a paste in the middle", [&](OneLineFixture& f) {
         f.caret(mid);
         f.paste(long_line(2000, 5));
         return mid + 9000;
       }},
      {"a paste undone", [&](OneLineFixture& f) {
         f.caret(mid);
         f.paste(long_line(2000, 5));
         f.t.key("ctrl-z");
         return mid + 3;
       }},
      {"all of it replaced by a word", [](OneLineFixture& f) {
         f.t.key("ctrl-a");
         f.t.type("word");
         return size_t(2);
       }},
  };
  for (auto& c : cases) {
    OneLineFixture f;
    f.paste(line);
    ASSERT_EQ(f.text(), line);
    size_t q = c.edit(f);
    EXPECT_EQ(first_difference(f.view(q), f.fresh_view(q)), "") << c.name;
  }
  // A selection from before a joint to after it: one stretch, each part
  // of it drawn once.
  OneLineFixture f;
  f.paste(line);
  f.caret(joint - 20);
  for (int i = 0; i < 40; i++) f.t.key("shift-right");
  const Color sel = theme(f.t.app).selection;
  std::vector<std::pair<float, float>> quads;
  Scene scene = f.draw();
  for (const Instance& i : scene.instances())
    if (i.meta[0] == uint32_t(InstanceKind::quad) && i.color[0] == sel.r && i.color[1] == sel.g && i.color[2] == sel.b &&
        i.color[3] == sel.a)
      quads.push_back({i.bounds[0], i.bounds[0] + i.bounds[2]});
  std::sort(quads.begin(), quads.end());
  ASSERT_EQ(quads.size(), 2u) << "a quad on each side of the joint";
  EXPECT_NEAR(quads[0].second, quads[1].first, 0.01f) << "the two meet and do not overlap";
  EXPECT_GT(quads[1].second - quads[0].first, 100.f);
}

// The input method's offsets are counted from the last place asked about
// rather than from the text's start: wherever the caret goes and whatever
// is edited (before it, over it, at it), over text with characters of one
// to four bytes and over bytes that are not UTF-8, every answer is the
// count from the start.
TEST(TextInput, InputMethodOffsetsAreThoseCountedFromTheStart) {
  test::TestApp t;
  kit::init(t.app);
  auto in = t.app.create<TextInput>(t.app, TextInputOptions{.multi_line = true, .min_rows = 1, .max_rows = 8});
  AppWindow& w = t.open([&](AppWindow& win) { return div().p(px(16)).child(TextInput::render(in, win, "notes").w(px(300))); },
                        {400, 300});
  t.click("notes");
  auto h = TextInput::input_handler(in, t.app);
  EventContext cx{w, t.app, "notes"};
  const std::string texts[] = {
      "plain words on lines\nof ascii only\n",
      "caf\xc3\xa9 \xe3\x81\x8b\xe3\x81\xaa \xf0\x9f\x98\x80 words\n\xf0\x9f\x91\x8d\xf0\x9f\x91\x8d end",
      // Lone leading bytes, stray continuation bytes, cut sequences.
      "ab\xf0xyz\xe0q\x80\x80r\xc3 s\xf0\x9f\x98\nt\xe3\x81 u\xbf\xf4zz",
  };
  const char* typed[] = {"x", " ", "\xc3\xa9", "\xe3\x81\x8b", "\xf0\x9f\x98\x80", "\n"};
  const char* keys[] = {"left", "right", "shift-left", "shift-right", "backspace", "delete", "up", "down", "ctrl-z"};
  std::mt19937 rnd(7);
  auto pick = [&](size_t n) { return size_t(rnd() % n); };
  for (const std::string& start : texts) {
    std::string base;
    for (int i = 0; i < 12; i++) base += start;
    in.update(t.app, [&](TextInput& ti, Context<TextInput>& c) { ti.set_text(base, c); });
    for (int step = 0; step < 600; step++) {
      const TextInput& ti = in.read(t.app);
      const std::string text = ti.text();
      size_t units = utf16_length(text);
      switch (pick(6)) {
        case 0:
          in.update(t.app, [&](TextInput& x, Context<TextInput>& c) { x.set_caret(pick(text.size() + 1), c); });
          break;
        case 1:
          t.type(typed[pick(std::size(typed))]);
          break;
        case 2:
          t.key(keys[pick(std::size(keys))]);
          break;
        case 3: {
          // The input method replaces a range it names: the text around it
          // is what the offsets from the start name.
          size_t a = pick(units + 3), b = a + pick(4);
          size_t lo = utf16_to_byte(text, a), hi = utf16_to_byte(text, b);
          const char* put = typed[pick(std::size(typed) - 1)];
          h->replace_text(Utf16Range{a, b}, put, cx);
          t.run_until_idle();
          EXPECT_EQ(ti.text(), text.substr(0, lo) + put + text.substr(hi)) << "step " << step;
          break;
        }
        case 4: {
          size_t a = pick(units + 3), b = a + pick(6);
          Utf16Range got;
          auto s = h->text_for_range({a, b}, got, cx);
          size_t end = std::min(b, units), from = std::min(a, end);
          EXPECT_EQ(got, (Utf16Range{from, end})) << "step " << step;
          size_t x = utf16_to_byte(text, from), y = utf16_to_byte(text, end);
          EXPECT_EQ(s, text.substr(x, y - x)) << "step " << step;
          break;
        }
        case 5: {
          // A composition over the selection, asked about and committed.
          t.ime_preedit("ka");
          size_t lo = std::min(ti.anchor(), ti.caret());
          std::string shown = text.substr(0, lo) + "ka" + text.substr(std::max(ti.anchor(), ti.caret()));
          auto sel = h->selected_range(cx);
          ASSERT_TRUE(sel);
          EXPECT_EQ(sel->range.start, byte_to_utf16(shown, lo + 2)) << "step " << step;
          EXPECT_EQ(h->marked_range(cx), (Utf16Range{byte_to_utf16(text, lo), byte_to_utf16(text, lo) + 2}));
          Utf16Range got;
          EXPECT_EQ(h->text_for_range({0, 1u << 30}, got, cx), shown) << "step " << step;
          t.ime_commit("\xe3\x81\x8b");
          break;
        }
      }
      const std::string& now = ti.text();
      auto sel = h->selected_range(cx);
      ASSERT_TRUE(sel);
      size_t lo = std::min(ti.anchor(), ti.caret()), hi = std::max(ti.anchor(), ti.caret());
      EXPECT_EQ(sel->range, (Utf16Range{byte_to_utf16(now, lo), byte_to_utf16(now, hi)})) << "step " << step;
      EXPECT_EQ(sel->reversed, ti.caret() < ti.anchor());
      if (HasFailure()) return;
    }
  }
}

// Compositions at random places of a text (over a selection, over lines,
// at their ends), each grown a key at a time and then committed, cancelled,
// or met by a paste, an undo, a move of the caret or a select all while it
// stands: the input method's answers are those of the text rebuilt with the
// composition in place of the selection, and the caret is in view. In a
// text shown whole, what is drawn is what a fresh input given the rebuilt
// text draws (but the composition's underline); after a long text's
// compositions, it lays out as a fresh input does.
TEST(TextInput, CompositionsAnywhereShowTheTextRebuiltAroundThem) {
  const char* composing[] = {"k", "ka", "\xe3\x81\x8b\xe3\x81\xaa", "\xe6\xbc\xa2\xe5\xad\x97x", "\xf0\x9f\x98\x80 y"};
  auto text_of = [](size_t bytes) {
    std::string s;
    for (int i = 0; s.size() < bytes; i++)
      s += i % 7 == 3 ? long_line(i % 5 ? 12 : 60, i) + "\n"
           : i % 11 == 5 ? "caf\xc3\xa9 \xe3\x81\x8b\xe3\x81\xaa \xf0\x9f\x98\x80\n"
                         : "line " + std::to_string(i) + "\n";
    return s;
  };
  struct Case {
    size_t bytes;
    int max_rows, steps;
    bool drawn;  // the text shown whole, compared as drawn
  } cases[] = {{200000, 8, 160, false}, {2500, 400, 60, true}};
  for (const Case& c : cases) {
    WrapFixture f(c.max_rows);
    auto h = TextInput::input_handler(f.edited, f.t.app);
    EventContext cx{*f.w, f.t.app, "notes"};
    f.paste(text_of(c.bytes));
    // A fresh input in a window of its own, to draw the rebuilt text in.
    auto plain = f.t.app.create<TextInput>(f.t.app, f.opts);
    AppWindow& other = f.t.open([&](AppWindow& win) {
      return div().p(px(16)).child(TextInput::render(plain, win, "notes").w(px(230)));
    }, {400, 4000});
    f.t.focus("notes", &other);
    auto drawn = [](AppWindow& w) {
      Atlas mono(Atlas::Format::alpha8, 1024), color(Atlas::Format::rgba8, 256);
      Scene scene;
      w.draw(scene, mono, color);
      std::string all = test::TestApp::dump_scene(scene), kept;
      for (size_t p = 0; p < all.size();) {
        size_t e = all.find('\n', p);
        std::string line = all.substr(p, e - p + 1);
        if (line.rfind("decoration", 0) != 0) kept += line;
        p = e + 1;
      }
      return kept;
    };
    std::mt19937 rnd(11);
    auto pick = [&](size_t n) { return size_t(rnd() % n); };
    const TextInput& in = f.edited.read(f.t.app);
    auto check = [&](const std::string& where) {
      const std::string& text = in.text();
      size_t lo = std::min(in.anchor(), in.caret()), hi = std::max(in.anchor(), in.caret());
      std::string shown = text.substr(0, lo) + in.marked() + text.substr(hi);
      Utf16Range got;
      EXPECT_EQ(h->text_for_range({0, 1u << 30}, got, cx), shown) << where;
      size_t at = byte_to_utf16(text, lo), n = utf16_length(in.marked());
      EXPECT_EQ(h->marked_range(cx), (Utf16Range{at, at + n})) << where;
      auto sel = h->selected_range(cx);
      ASSERT_TRUE(sel) << where;
      EXPECT_EQ(sel->range, (Utf16Range{at + n, at + n})) << where;
      auto s = h->text_for_range({at > 3 ? at - 3 : 0, at + n + 3}, got, cx);
      size_t x = utf16_to_byte(shown, got.start), y = utf16_to_byte(shown, got.end);
      EXPECT_EQ(s, shown.substr(x, y - x)) << where;
      EXPECT_TRUE(h->bounds_for_range({at + n, at + n}, cx)) << where << ": the caret is in view";
      if (!c.drawn) return;
      plain.update(f.t.app, [&](TextInput& p, Context<TextInput>& pc) {
        p.set_text(shown, pc);
        p.set_caret(lo + in.marked().size(), pc);
      });
      EXPECT_EQ(first_difference(drawn(*f.w), drawn(other)), "") << where;
    };
    auto caret_anywhere = [&] {
      f.edited.update(f.t.app, [&](TextInput& x, Context<TextInput>& cc) { x.set_caret(pick(x.text().size() + 1), cc); });
    };
    for (int step = 0; step < c.steps; step++) {
      std::string where = std::to_string(c.bytes) + " bytes, step " + std::to_string(step);
      caret_anywhere();
      for (size_t k = pick(3) == 0 ? pick(120) : 0; k > 0; k--) f.t.key("shift-right");
      size_t keys = 1 + pick(std::size(composing));
      for (size_t k = 0; k < keys; k++) {
        f.t.ime_preedit(composing[k]);
        check(where + ", key " + std::to_string(k));
      }
      switch (pick(6)) {
        case 0:
          f.t.ime_preedit("");
          break;
        case 1:
          f.paste("pasted\nlines");
          check(where + ": a paste while composing");
          break;
        case 2:
          f.t.key("ctrl-z");
          check(where + ": an undo while composing");
          break;
        case 3:
          caret_anywhere();
          f.t.run_until_idle();
          check(where + ": the caret moved while composing");
          break;
        case 4:
          f.t.key("ctrl-a");
          check(where + ": all selected while composing");
          break;
        default:
          break;
      }
      f.t.ime_commit("\xe6\xbc\xa2");
      if (HasFailure()) return;
    }
    std::string got = f.frame(), text = f.text();
    EXPECT_EQ(first_difference(got, f.fresh_frame(text)), "") << c.bytes << " bytes";
  }
}

// Each change reaches a listener with the text it left, also when two come
// in one update, and a listener that keeps one keeps that text however the
// input goes on.
TEST(TextInput, ListenersGetTheTextOfEachChange) {
  test::TestApp t;
  kit::init(t.app);
  auto in = t.app.create<TextInput>(t.app, TextInputOptions{.multi_line = true, .min_rows = 1, .max_rows = 8});
  t.open([&](AppWindow& win) { return div().child(TextInput::render(in, win, "notes").w(px(300))); }, {400, 300});
  t.click("notes");
  std::vector<std::string> got;
  std::optional<input_event::Change> kept;
  auto sub = t.app.subscribe_raw(in.id(), typeid(input_event::Change), [&](const void* e, App&) {
    const auto& c = *static_cast<const input_event::Change*>(e);
    got.push_back(c.text);
    if (!kept) kept.emplace(c);
  });
  in.update(t.app, [&](TextInput& ti, Context<TextInput>& c) {
    ti.insert_text("one", c);
    ti.insert_text(" two", c);
    ti.set_text("three", c);
  });
  EXPECT_EQ(got, (V{"one", "one two", "three"}));
  t.type("!");
  t.key("backspace");
  t.key("ctrl-z");
  t.key("ctrl-z");
  EXPECT_EQ(got, (V{"one", "one two", "three", "three!", "three", "three!", "three"}));
  EXPECT_EQ(in.read(t.app).text(), "three");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->text, "one");
}

// A text set again that differs from the last inside a character: its
// undoing and redoing leave the caret between characters, so what is typed
// next keeps the text whole.
TEST(TextInput, SetTextThatDiffersInsideACharacterKeepsTheCaretBetweenThem) {
  test::TestApp t;
  kit::init(t.app);
  auto in = t.app.create<TextInput>(t.app, TextInputOptions{.multi_line = true, .min_rows = 1, .max_rows = 8});
  t.open([&](AppWindow& win) { return div().child(TextInput::render(in, win, "notes").w(px(300))); }, {400, 300});
  t.click("notes");
  struct Case {
    std::string was, now, typed;
  };
  // The agreeing bytes end inside a character, start inside one, or both.
  for (const Case& c : {Case{"aé", "aè", "aè+"}, Case{"é!", "ĩ!", "ĩ+!"}, Case{"xéy", "xĩy", "xĩ+y"},
                        Case{"漢字", "漢子", "漢子+"}}) {
    in.update(t.app, [&](TextInput& ti, Context<TextInput>& cx) {
      ti.set_text(std::string_view(c.was), cx);
      ti.set_text(std::string_view(c.now), cx);
    });
    t.key("ctrl-z");
    EXPECT_EQ(in.read(t.app).text(), c.was);
    t.key("ctrl-shift-z");
    EXPECT_EQ(in.read(t.app).text(), c.now);
    t.type("+");
    EXPECT_EQ(in.read(t.app).text(), c.typed) << c.was << " → " << c.now;
  }
}

// A long text set whole keeps room to type into: its first keys edit it
// where it is rather than moving megabytes within their frame, and a text
// a listener still holds is copied once, the listener's left as it was.
TEST(TextInput, ALongTextSetWholeIsTypedIntoWhereItIs) {
  test::TestApp t;
  kit::init(t.app);
  auto in = t.app.create<TextInput>(t.app, TextInputOptions{.multi_line = true, .min_rows = 1, .max_rows = 8});
  t.open([&](AppWindow& win) { return div().child(TextInput::render(in, win, "notes").w(px(300))); }, {400, 300});
  t.click("notes");
  const std::string text(1 << 20, 'x');
  in.update(t.app, [&](TextInput& ti, Context<TextInput>& c) { ti.set_text(std::string_view(text), c); });
  const char* room = in.read(t.app).text().data();
  t.type("abc");
  EXPECT_EQ(in.read(t.app).text().data(), room);
  EXPECT_EQ(in.read(t.app).text(), text + "abc");
  std::optional<input_event::Change> kept;
  auto sub = t.app.subscribe_raw(in.id(), typeid(input_event::Change), [&](const void* e, App&) {
    if (!kept) kept.emplace(*static_cast<const input_event::Change*>(e));
  });
  t.type("d");
  t.type("e");
  EXPECT_EQ(kept->text, text + "abcd");
  EXPECT_EQ(in.read(t.app).text(), text + "abcde");
}

// The input's own text given back to it, where making room moves it.
TEST(TextInput, ItsOwnTextInsertedIntoItselfIsCopiedWhole) {
  test::TestApp t;
  kit::init(t.app);
  auto in = t.app.create<TextInput>(t.app, TextInputOptions{.multi_line = true, .min_rows = 1, .max_rows = 8});
  t.open([&](AppWindow& win) { return div().child(TextInput::render(in, win, "notes").w(px(300))); }, {400, 300});
  std::string text;
  for (int i = 0; text.size() < (256u << 10); i++) text += "line " + std::to_string(i) + "\n";
  in.update(t.app, [&](TextInput& ti, Context<TextInput>& c) { ti.set_text(std::string_view(text), c); });
  t.run_until_idle();
  in.update(t.app, [&](TextInput& ti, Context<TextInput>& c) { ti.replace_text(ti.text().size(), 0, ti.text(), c); });
  EXPECT_EQ(in.read(t.app).text(), text + text);
}

// Two editors on one text, each edit of one set into the other as its
// whole text (the documents' panes): a key, a paste and their undoing in
// one leave the other with the same text and the rows a fresh input makes.
TEST(TextInput, TwoPanesOnOneTextStayTheSame) {
  WrapFixture f(60);
  auto other = f.t.app.create<TextInput>(f.t.app, f.opts);
  auto sub = f.t.app.subscribe_raw(f.edited.id(), typeid(input_event::Change), [&](const void* e, App& app) {
    const auto& c = *static_cast<const input_event::Change*>(e);
    other.update(app, [&](TextInput& ti, Context<TextInput>& cx) { ti.set_text(std::string_view(c.text), cx); });
  });
  std::string base;
  for (int i = 0; i < 40; i++) base += long_line(i % 7 * 9 + 1, i) + "\n";
  f.paste(base);
  f.frame();
  f.keys({"ctrl-a", "left", "down", "down", "end"});
  f.t.type("typed");
  f.keys({"down", "home"});
  f.paste("a\npasted\n" + long_line(30, 2));
  f.keys({"ctrl-z", "up", "backspace", "backspace"});
  EXPECT_EQ(other.read(f.t.app).text(), f.text());
  // The other pane shown in the editor's place, its caret at the end.
  f.fresh = other;
  f.show_fresh = true;
  std::string shown = f.frame();
  f.show_fresh = false;
  EXPECT_EQ(first_difference(shown, f.fresh_frame(f.text())), "");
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
