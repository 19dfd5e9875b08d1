#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/app/shell/keys.hpp"
#include "desktop/app/shell/opener.hpp"
#include "desktop/app/testkit/home.hpp"
#include "desktop/app/views/terminal/pointer.hpp"
#include "desktop/app/views/terminal/render.hpp"
#include "desktop/app/views/terminal/shell_harness.hpp"
#include "desktop/app/views/terminal/shells.hpp"
#include "desktop/core/net.hpp"
#include "desktop/core/session.hpp"
#include "desktop/kit/input.hpp"
#include "desktop/ui/test/testkit.hpp"
#include "fmt/format.h"

namespace fs = std::filesystem;
using namespace varlith::terminal;
using namespace varlith::terminal::testing;
using namespace std::chrono_literals;

namespace {

std::string shown(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += c == 0x1b ? std::string("ESC") : std::string(1, static_cast<char>(c));
  return out;
}

// A local shell whose program records every byte the view sends it, in a
// window of the test app; presses a second apart, so none is a double click.
struct Recorder : ShellHarness {
  desk_test::TempDir tmp{"term77-ptr"};
  fs::path dir = tmp.path();
  fs::path rec = dir / "bytes";
  std::chrono::steady_clock::time_point fake_now{};

  explicit Recorder(std::string_view setup = "") {
    fs::create_directories(dir);
    const fs::path script = dir / "recorder";
    std::ofstream(script) << "#!/bin/sh\nstty raw -echo\nprintf '" << setup << "ready\\r\\n'\nexec cat > '" << rec.string()
                          << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    kit::init(t.app);
    start(script.string(), dir.string());
    window->now = [this] { return fake_now += 1s; };
    EXPECT_TRUE(wait([&] { return screen_has("ready") && fs::exists(rec); }));
  }
  // Fed, then drawn.
  void feed(std::string_view bytes) {
    ShellHarness::feed(bytes);
    t.run_until_idle();
    window->on_frame();
  }
  // The middle of a cell, or `fraction` of a cell into it.
  ui::Point at(int col, int row, float fx = 0.5f, float fy = 0.5f) {
    const auto m = *v().cell_metrics;
    return {v().grid_origin.x + (float(col) + fx) * m.cell_width, v().grid_origin.y + (float(row) + fy) * m.cell_height};
  }
  void pointer(ui::PointerEvent::Kind kind, ui::Point p, std::uint8_t mods = 0) {
    window->on_pointer(ui::PointerEvent{kind, ui::MouseButton::left, p, mods});
    t.run_until_idle();
  }
  void wheel(ui::Point p, float lines, std::uint8_t mods = 0) {
    window->on_scroll(ui::ScrollEvent{p, {0, lines}, {}, false, mods});
    t.run_until_idle();
  }
  std::string recorded(std::size_t at_least) {
    wait([&] { return read_file(rec).size() >= at_least; });
    // Anything more that would come has come by now.
    std::this_thread::sleep_for(200ms);
    return read_file(rec);
  }
  bool sent(std::string_view name) { return count(name) > 0; }
  // UI mode over two side-by-side panes, %1 focused, with an agent that does
  // not answer yet: the test hands the view its history answers itself.
  void two_panes_without_an_agent() {
    auto silent = varlith::core::make_connector([](bool) -> varlith::core::Task<varlith::core::Result<varlith::core::ApiTarget>> {
      co_await varlith::core::sleep_ms(3000ms);
      co_return varlith::core::fail(std::string("no answer"));
    });
    view->update(t.app, [&](TerminalView& v, Vx& cx) {
      v.connector = silent;
      v.ui_mode = true;
      set_session_panes(v, {{"%1", 0, 0, 40, 20, true}, {"%2", 41, 0, 40, 20, false}}, cx);
    });
  }
};

}  // namespace

TEST(TerminalMouse, PureRules) {
  struct Wheel {
    std::vector<float> turns;
    std::vector<std::int32_t> lines;
    float remainder;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const Wheel cases[] = {
      {{-0.3f}, {-1}, 0.7f},
      {{0.4f, 0.4f, 0.4f}, {0, 0, 1}, 0.2f},
      {{2.5f}, {2}, 0.5f},
      {{nan}, {0}, 0},
      {{inf}, {0}, 0},
      {{-inf}, {0}, 0},
      {{3e9f}, {std::numeric_limits<std::int32_t>::max()}, 0},
      {{-3e9f}, {std::numeric_limits<std::int32_t>::min()}, 0},
  };
  for (const auto& c : cases) {
    float rem = 0;
    for (std::size_t i = 0; i < c.turns.size(); i++) EXPECT_EQ(take_wheel_lines(rem, c.turns[i]), c.lines[i]) << i;
    EXPECT_NEAR(rem, c.remainder, 1e-5) << c.turns[0];
  }
  EXPECT_EQ(mouse_report(0, 3, 2, true), "\x1b[<0;4;3M");
  EXPECT_EQ(mouse_report(65, 0, 0, false), "\x1b[<65;1;1m");
  EXPECT_EQ(find_pattern("error"), "(?i)error");
  EXPECT_EQ(find_pattern("Error"), "Error");
  EXPECT_EQ(find_pattern("É"), "É");
  EXPECT_EQ(find_pattern("\\.+*?()|[]{}^$#&-~"), "(?i)\\\\\\.\\+\\*\\?\\(\\)\\|\\[\\]\\{\\}\\^\\$\\#\\&\\-\\~");
  EXPECT_EQ(history_lines(50), 100u);
  EXPECT_EQ(history_lines(50000), 10000u);
  EXPECT_EQ(history_lines(2000), 2000u);
  EXPECT_EQ(selection_hint_text(0), "Selecting in this pane · type or click outside to go back");
  EXPECT_EQ(selection_hint_text(1), "↑ 1 line · scroll down or type to go back");
  EXPECT_EQ(selection_hint_text(5), "↑ 5 lines · scroll down or type to go back");
}

TEST(TerminalMouse, ASnapshotTakesOnlyWhatItsRecordHolds) {
  varlith::core::mux::PaneHistory h;
  h.historySize = 4294967295u;
  h.width = 0, h.height = 65535;
  h.text = "a\nb\nc\n";
  auto t = varlith::core::pane_snapshot(h, 2000);
  EXPECT_EQ(t->cols(), 2);
  EXPECT_EQ(t->rows(), 2048);
  EXPECT_LE(t->grid().scrollback(), 4u);
  h.width = 65535, h.height = 0, h.historySize = 0;
  t = varlith::core::pane_snapshot(h, 100000);
  EXPECT_EQ(t->cols(), 4096);
  EXPECT_EQ(t->rows(), 1);
  EXPECT_LE(t->grid().scrollback(), 4u);
  h.width = 10, h.height = 2, h.historySize = 3;
  h.text = "1\n2\n3\n4\n5\n";
  t = varlith::core::pane_snapshot(h, 0);
  EXPECT_EQ(t->grid().history_size(), 3u);
}

TEST(TerminalMouse, ReportsWheelAndLocalSelectionOverARecorder) {
  Recorder f("hello varlith\\r\\n\\033[?1000h\\033[?1006h");
  ASSERT_TRUE(f.screen_has("hello varlith"));
  std::string expected;
  // 0.6 of a cell into column 3 of row 2: the right half of that cell.
  auto p = pixel_to_cell(f.v(), f.at(3, 2, 0.6f));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->col, 3);
  EXPECT_TRUE(p->right);
  EXPECT_EQ(pixel_to_cell(f.v(), {0, f.at(0, 2).y})->col, 0);  // left of the grid
  f.pointer(ui::PointerEvent::down, f.at(3, 2, 0.6f));
  f.pointer(ui::PointerEvent::up, f.at(3, 2, 0.6f));
  expected += "\x1b[<0;4;3M\x1b[<0;4;3m";
  EXPECT_TRUE(f.sent("ReportedClick"));
  f.wheel(f.at(3, 2), 25);
  for (int i = 0; i < 10; i++) expected += "\x1b[<64;4;3M";
  EXPECT_EQ(shown(f.recorded(expected.size())), shown(expected));

  // With Shift a drag selects here and sends nothing.
  f.pointer(ui::PointerEvent::down, f.at(0, 0, 0.1f), ui::mod_shift);
  f.pointer(ui::PointerEvent::move, f.at(12, 0, 0.9f), ui::mod_shift);
  f.pointer(ui::PointerEvent::up, f.at(12, 0, 0.9f), ui::mod_shift);
  EXPECT_EQ(f.t.clipboard_text(), "hello varlith");

  // The alternate screen with alternate scroll and no mouse mode: arrows, in one write.
  f.feed("\x1b[?1000l\x1b[?1049h\x1b[?1007h");
  f.wheel(f.at(3, 2), 3);
  expected += "\x1bOA\x1bOA\x1bOA";
  EXPECT_EQ(shown(f.recorded(expected.size())), shown(expected));

  // The main screen with history: the wheel scrolls the display, 0.3 down is one line.
  f.feed("\x1b[?1049l\x1b[?1007l");
  std::string lines;
  for (int i = 0; i < 80; i++) lines += fmt::format("line {}\r\n", i);
  f.feed(lines);
  f.wheel(f.at(3, 2), 5);
  auto offset = [&] {
    return f.v().term_session.shared->with_terminal([](term::Terminal& t, term::Processor&) { return t.grid().display_offset(); });
  };
  EXPECT_EQ(offset(), 5u);
  f.wheel(f.at(3, 2), -0.3f);
  EXPECT_EQ(offset(), 4u);
  EXPECT_NEAR(f.v().wheel_remainder, 0.7f, 1e-5);
  EXPECT_EQ(shown(f.recorded(expected.size())), shown(expected)) << "scrolling sends nothing";
}

TEST(TerminalLinks, HoverMenuCopyAndOpen) {
  desk_test::TempDir tmp("term77-bin");
  const fs::path bin = tmp.path();
  const fs::path calls = bin / "calls";
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" << calls.string()
                                  << "'\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const std::string old_path = ::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);

  Recorder f;
  const std::string missing = (f.dir / "nope.md").string(), program = (f.dir / "run.sh").string();
  std::ofstream(f.dir / "notes.md") << "# Notes\n";
  std::ofstream(program) << "#!/bin/sh\n";
  fs::permissions(program, fs::perms::owner_all);
  f.feed(fmt::format("\x1b[2J\x1b[H\x1b]8;;https://example.com/b\x1b\\docs\x1b]8;;\x1b\\ more\r\n"
                     "{}\r\nsee https://example.com/a now\r\nnotes.md\r\nfile://{}\r\n",
                     missing, program));

  // Ctrl-hover on the hyperlink: its target, and exactly its four cells.
  f.pointer(ui::PointerEvent::move, f.at(1, 0), ui::mod_control);
  ASSERT_TRUE(f.v().hovered_link);
  EXPECT_EQ(f.v().hovered_link->text, "https://example.com/b");
  EXPECT_EQ(f.v().hovered_link->cells, (std::vector<LinkCell>{{0, 0}, {1, 0}, {2, 0}, {3, 0}}));
  EXPECT_EQ(link_line(f.v())->text, "https://example.com/b");
  EXPECT_EQ(pointer_cursor(f.v()), ui::CursorShape::hand);
  f.pointer(ui::PointerEvent::move, f.at(1, 0));
  EXPECT_FALSE(f.v().hovered_link);
  // Pressing and letting go of Ctrl shows and hides it where the pointer rests.
  auto ctrl_key = [&](bool down) {
    f.window->on_key(ui::KeyEvent{down, false, "control", 0, std::uint8_t(down ? 0 : ui::mod_control), ""});
    f.t.run_until_idle();
  };
  ctrl_key(true);
  ASSERT_TRUE(f.v().hovered_link);
  EXPECT_EQ(f.v().hovered_link->text, "https://example.com/b");
  ctrl_key(false);
  EXPECT_FALSE(f.v().hovered_link);

  f.pointer(ui::PointerEvent::move, f.at(5, 1), ui::mod_control);
  ASSERT_TRUE(link_line(f.v()));
  EXPECT_EQ(link_line(f.v())->text, fmt::format("not opened: {} (no such file)", missing));
  EXPECT_TRUE(link_line(f.v())->attention);

  // A plain click opens the menu; Copy link puts the URL on the clipboard.
  f.pointer(ui::PointerEvent::move, f.at(6, 2));
  f.pointer(ui::PointerEvent::down, f.at(6, 2));
  f.pointer(ui::PointerEvent::up, f.at(6, 2));
  f.window->on_frame();
  ASSERT_TRUE(f.window->find("link-menu")) << ui::test::TestApp::dump_tree(*f.window);
  ASSERT_TRUE(f.v().menu_link);
  EXPECT_EQ(link_menu_labels(f.v().menu_link->link), (std::pair<std::string, std::string>{"Open link", "Copy link"}));
  EXPECT_TRUE(f.window->find("link-open"));
  ASSERT_TRUE(f.t.click("link-copy"));
  EXPECT_EQ(f.t.clipboard_text(), "https://example.com/a");
  EXPECT_FALSE(f.v().menu_link);

  // Ctrl+click runs xdg-open once with exactly the link.
  f.pointer(ui::PointerEvent::down, f.at(6, 2), ui::mod_control);
  f.pointer(ui::PointerEvent::up, f.at(6, 2), ui::mod_control);
  // The opener's shell makes the file before it writes its line.
  ASSERT_TRUE(f.wait([&] { return read_file(calls).ends_with("\n"); }));
  std::this_thread::sleep_for(300ms);  // room for a second run, which would show
  EXPECT_EQ(read_file(calls), "https://example.com/a\n");
  EXPECT_FALSE(f.v().menu_link);

  // Ctrl+click on a Markdown path asks the workspace to open it; the shell's
  // link job reads that file.
  f.events.clear();
  f.pointer(ui::PointerEvent::down, f.at(2, 3), ui::mod_control);
  f.pointer(ui::PointerEvent::up, f.at(2, 3), ui::mod_control);
  auto it = std::find_if(f.events.begin(), f.events.end(), [](auto& e) { return std::holds_alternative<event::OpenFile>(e); });
  ASSERT_NE(it, f.events.end());
  EXPECT_EQ(std::get<event::OpenFile>(*it).path, "notes.md");
  auto opened = open_shell_link(f.v().shell_pid(), "notes.md");
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->text, "# Notes\n");

  // A file:// link to a program runs nothing.
  fs::remove(calls);
  f.pointer(ui::PointerEvent::down, f.at(9, 4), ui::mod_control);
  f.pointer(ui::PointerEvent::up, f.at(9, 4), ui::mod_control);
  EXPECT_EQ(f.v().notice, fmt::format("not opened: {} is a program", program));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(calls));
  ::setenv("PATH", old_path.c_str(), 1);
}

// A path to a file that is no document is still a link, with why it does
// not open; a URL a program broke with hard line breaks where the row ran
// out is one link over its rows, the next row's indent left out, while a URL
// that ends before the edge stays on its row.
TEST(TerminalLinks, APathThatIsNoDocumentAndAUrlBrokenAtTheRowsEnd) {
  Recorder f;
  const std::string plain = (f.dir / "plain.txt").string();
  std::ofstream(plain) << "x";
  const int cols = f.v().term_session.shared->with_terminal([](term::Terminal& t, term::Processor&) { return t.cols(); });
  const std::string head = "https://example.com/";
  ASSERT_GT(cols, int(head.size()) + 4);
  const std::string first = head + std::string(std::size_t(cols) - head.size(), 'a');
  f.feed(fmt::format("\x1b[2J\x1b[H{}\r\n{}\r\n  bcd/end\r\nhttps://example.com/x\r\nwhere\r\n", plain, first));

  f.pointer(ui::PointerEvent::move, f.at(3, 0), ui::mod_control);
  ASSERT_TRUE(f.v().hovered_link);
  EXPECT_TRUE(f.v().hovered_link->is_file);
  EXPECT_FALSE(f.v().hovered_link->openable);
  ASSERT_TRUE(link_line(f.v()));
  EXPECT_EQ(link_line(f.v())->text, fmt::format("not opened: {} (not a Markdown file)", plain));

  for (auto [col, row] : {std::pair{3, 1}, std::pair{4, 2}}) {
    f.pointer(ui::PointerEvent::move, f.at(col, row), ui::mod_control);
    ASSERT_TRUE(f.v().hovered_link) << row;
    EXPECT_EQ(f.v().hovered_link->text, first + "bcd/end") << row;
    ASSERT_EQ(f.v().hovered_link->cells.size(), first.size() + 7) << row;
    EXPECT_EQ(f.v().hovered_link->cells.front(), (LinkCell{0, 1}));
    EXPECT_EQ(f.v().hovered_link->cells[first.size()], (LinkCell{2, 2}));
    EXPECT_EQ(f.v().hovered_link->cells.back(), (LinkCell{8, 2}));
  }
  f.pointer(ui::PointerEvent::move, f.at(3, 3), ui::mod_control);
  ASSERT_TRUE(f.v().hovered_link);
  EXPECT_EQ(f.v().hovered_link->text, "https://example.com/x");
  // A word is not a path: only one that says where it is from.
  f.pointer(ui::PointerEvent::move, f.at(1, 4), ui::mod_control);
  EXPECT_FALSE(f.v().hovered_link);
}

TEST(TerminalLinks, OneLinkIdOverAWrapIsOneLink) {
  Recorder f;
  const int cols = f.v().term_session.shared->with_terminal([](term::Terminal& t, term::Processor&) { return t.cols(); });
  f.feed("\x1b[2J\x1b[H\x1b]8;id=w;https://example.com/w\x1b\\" + std::string(static_cast<std::size_t>(cols) + 3, 'L') +
         "\x1b]8;;\x1b\\ plain");
  for (int row : {0, 1}) {
    f.pointer(ui::PointerEvent::move, f.at(1, row), ui::mod_control);
    ASSERT_TRUE(f.v().hovered_link) << row;
    EXPECT_EQ(f.v().hovered_link->text, "https://example.com/w");
    ASSERT_EQ(f.v().hovered_link->cells.size(), static_cast<std::size_t>(cols) + 3) << row;
    EXPECT_EQ(f.v().hovered_link->cells.front(), (LinkCell{0, 0}));
    EXPECT_EQ(f.v().hovered_link->cells.back(), (LinkCell{2, 1}));
  }
}

// The layers the grid paints for the reverse screen, a coloured curly
// underline and the double-width and double-height rows.
TEST(TerminalPaint, ReverseScreenUnderlineColourAndDoubleRows) {
  Recorder f;
  const ThemeColours theme = active_theme_colours();
  auto rgb = [](term::Rgb c) { return ui::Color{float(c.r) / 255.0f, float(c.g) / 255.0f, float(c.b) / 255.0f, 1}; };
  auto same = [](ui::Rect a, ui::Rect b) { return a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h; };
  auto paint = [&] {
    const auto m = *f.v().cell_metrics;
    const auto [cols, rows] = f.v().term_session.shared->with_terminal(
        [](term::Terminal& t, term::Processor&) { return std::pair{t.cols(), t.rows()}; });
    const ui::Rect bounds{f.v().grid_origin.x, f.v().grid_origin.y, float(cols) * m.cell_width, float(rows) * m.cell_height};
    return std::pair{paint_terminal(f.v(), bounds, f.t.app, true), bounds};
  };
  auto run = [](const TerminalLayers& l, int row, std::string_view text) -> const TerminalLayers::Text* {
    for (const auto& t : l.text)
      if (t.row == row && t.line->text == text) return &t;
    return nullptr;
  };
  f.feed("\x1b[2J\x1b[H\x1b[?5hx \x1b[4:3;58:2::255:0:0mcurly\x1b[59m plain\x1b[m\r\n\x1b#6wide\r\n\x1b#3tall\r\n\x1b#4tall");
  auto [l, bounds] = paint();
  const float cw = l.cell.cell_width, ch = l.cell.cell_height;
  ASSERT_FALSE(l.backgrounds.empty());
  EXPECT_TRUE(same(l.backgrounds.front().rect, bounds));
  EXPECT_EQ(l.backgrounds.front().color, rgb(theme.foreground));
  const auto* x = run(l, 0, "x");
  ASSERT_TRUE(x);
  EXPECT_EQ(x->line->runs.at(0).color, rgb(theme.background));
  const auto* curly = run(l, 0, "curly");
  ASSERT_TRUE(curly && curly->line->runs.at(0).underline);
  EXPECT_EQ(curly->line->runs[0].underline->color, (ui::Color{1, 0, 0, 1}));
  EXPECT_TRUE(curly->line->runs[0].underline->wavy);
  const auto* plain = run(l, 0, " plain");  // the underlined space joins it
  ASSERT_TRUE(plain && plain->line->runs.at(0).underline);
  EXPECT_EQ(plain->line->runs[0].underline->color, rgb(theme.background)) << "SGR 59: the text's colour";

  const auto* wide = run(l, 1, "wide");
  ASSERT_TRUE(wide);
  EXPECT_FLOAT_EQ(wide->line->width, 8 * cw);
  EXPECT_FALSE(wide->clip);
  const auto* top = run(l, 2, "tall");
  const auto* bottom = run(l, 3, "tall");
  ASSERT_TRUE(top && bottom);
  EXPECT_FLOAT_EQ(top->line->font_size, 2 * l.cell.font_size);
  ASSERT_TRUE(top->clip);
  EXPECT_TRUE(same(*top->clip, {bounds.x, bounds.y + 2 * ch, 8 * cw, ch}));
  EXPECT_FLOAT_EQ(top->box_height, 2 * ch);
  EXPECT_FLOAT_EQ(top->origin.y, bounds.y + 2 * ch);
  EXPECT_FLOAT_EQ(bottom->origin.y, bounds.y + 2 * ch) << "the lower half of the same glyphs";

  f.feed("\x1b[?5l");
  auto [normal, unused] = paint();
  EXPECT_TRUE(normal.backgrounds.empty() || !same(normal.backgrounds.front().rect, bounds));
  EXPECT_EQ(run(normal, 0, "x")->line->runs.at(0).color, rgb(theme.foreground));
}

TEST(TerminalLinks, TheOpenerRefusesWhatItWouldRun) {
  desk_test::TempDir tmp("term77-open");
  const fs::path dir = tmp.path();
  fs::create_directories(dir / "a folder");
  std::ofstream(dir / "x.desktop") << "[Desktop Entry]\n";
  std::ofstream(dir / "tool") << "#!/bin/sh\n";
  fs::permissions(dir / "tool", fs::perms::owner_all);
  // The check sees the decoded name: an escape hides no program.
  const std::string tool = (dir / "tool").string(), entry = (dir / "x.desktop").string();
  for (auto [url, shown] : std::initializer_list<std::pair<std::string, std::string>>{
           {"file://" + entry, entry},
           {"file://" + tool, tool},
           {"FILE://localhost" + (dir / "to%6Fl").string(), tool},
           {"file:///x%00y", "file:///x%00y"},
           {"file:///x%zz", "file:///x%zz"},
           {"file://other" + tool, "file://other" + tool}})
    EXPECT_EQ(varlith::open_url(url), fmt::format("not opened: {} is a program", shown)) << url;
  EXPECT_EQ(varlith::open_url("-oProxyCommand=x"), "not opened: -oProxyCommand=x");
  EXPECT_EQ(varlith::open_url("https://a.b/x y"), "not opened: https://a.b/x y");
  EXPECT_EQ(varlith::open_url("ftp://a.b/"), "not opened: ftp://a.b/");
}

// A long history is searched on the finder's worker: the match arrives on
// the UI thread and is shown as a short history's is; a query typed on
// before it arrives wins.
TEST(TerminalFind, ALongHistoryIsSearchedOffTheUiThread) {
  Recorder f;
  std::string lines = "needle-early\r\n";
  for (std::size_t i = 0; i < term::kFindOnWorkerLines + 500; i++) lines += "line " + std::to_string(i) + "\r\n";
  // A scrollback setting that keeps them (the default keeps 2,000).
  f.v().term_session.shared->apply_terminal_options(20000, term::CursorShape::Block);
  f.feed(lines);
  auto selected = [&] { return selected_text(f.v()).value_or(""); };
  f.t.key("ctrl-shift-f");
  f.window->on_frame();
  ASSERT_TRUE(f.v().find_bar);
  f.t.type("needle");
  EXPECT_TRUE(f.v().find_bar->finder) << "the find went to the worker";
  ASSERT_TRUE(f.wait([&] { return selected() == "needle"; })) << selected();
  EXPECT_FALSE(f.v().find_bar->no_match);
  EXPECT_LT(f.v().find_bar->current->start.line, -int(term::kFindOnWorkerLines)) << "the match is deep in history";
  f.t.type("-nowhere");
  ASSERT_TRUE(f.wait([&] { return f.v().find_bar->no_match; }));
  EXPECT_EQ(selected(), "needle") << "the earlier match stays";
}

TEST(TerminalFind, SmartCaseLiteralStepsAndTheBar) {
  Recorder f;
  f.feed("\x1b[2J\x1b[Herror\r\nError\r\nERROR\r\na.b\r\naxb\r\n");
  auto selected = [&] { return selected_text(f.v()).value_or(""); };
  auto selected_line = [&] {
    return f.v().term_session.shared->with_terminal(
        [](term::Terminal& t, term::Processor&) { return t.selection() ? t.selection()->start.line : -99; });
  };
  f.t.key("ctrl-shift-f");
  f.window->on_frame();
  ASSERT_TRUE(f.v().find_bar);
  ASSERT_TRUE(f.window->find("find-bar"));
  f.t.type("error");
  EXPECT_EQ(selected(), "ERROR");
  EXPECT_EQ(selected_line(), 2);
  f.t.key("enter");
  EXPECT_EQ(selected(), "Error");
  EXPECT_EQ(selected_line(), 1);
  f.t.key("f3");
  EXPECT_EQ(selected_line(), 0);
  f.t.key("f3");
  EXPECT_EQ(selected_line(), 2) << "older past the oldest wraps to the newest";
  f.t.key("shift-f3");
  EXPECT_EQ(selected_line(), 0) << "and newer past the newest to the oldest";

  auto set_query = [&](std::string q) {
    for (int i = 0; i < 10; i++) f.t.key("backspace");
    f.t.type(q);
  };
  set_query("Error");
  EXPECT_EQ(selected_line(), 1);
  f.t.key("enter");
  EXPECT_EQ(selected_line(), 1) << "only the one spelling";
  set_query("a.b");
  EXPECT_EQ(selected(), "a.b");
  f.t.key("enter");
  EXPECT_EQ(selected(), "a.b");
  f.t.type("zz");
  EXPECT_TRUE(f.v().find_bar->no_match);
  EXPECT_EQ(selected(), "a.b") << "the earlier match stays";
  set_query("zzz");
  EXPECT_TRUE(f.v().find_bar->no_match);
  f.window->on_frame();
  EXPECT_TRUE(f.window->find("find-no-match"));
  set_query("");
  EXPECT_FALSE(f.v().find_bar->no_match);
  EXPECT_EQ(selected(), "") << "an empty query clears the highlight";
  f.t.key("escape");
  EXPECT_FALSE(f.v().find_bar);
  EXPECT_TRUE(f.window->is_focused(f.v().focus_handle));

  // A session view has no find.
  auto session = new_session_view(f.t.app, f.t.exec, local_shell_connector(), "s", "c", true);
  session.update(f.t.app, [&](TerminalView& v, Vx& cx) { open_find_bar(v, f.window, cx); });
  EXPECT_FALSE(session.read(f.t.app).find_bar);
}

TEST(TerminalSelectionMode, SnapshotDragWheelTypingAndAnUnusableHistory) {
  Recorder f("\\033[?1000h\\033[?1006h");
  const std::string left = "%1", right = "%2";
  f.two_panes_without_an_agent();
  // The history of the left pane: seq 1 300 on a 20-row pane.
  varlith::core::mux::PaneHistory h;
  h.pane = left, h.width = 40, h.height = 20, h.historySize = 280;
  for (int i = 1; i <= 300; i++) h.text += fmt::format("{}\n", i);

  // A press waits for the history; the answer opens the snapshot under it.
  f.pointer(ui::PointerEvent::down, f.at(0, 5, 0.1f));
  ASSERT_TRUE(f.v().pending_press);
  const std::uint64_t request = f.v().pending_press->request;
  f.pointer(ui::PointerEvent::move, f.at(2, 7));
  f.view->update(f.t.app, [&](TerminalView& v, Vx& cx) { apply_pane_history(v, request, h, cx); });
  ASSERT_TRUE(f.v().selection_mode);
  EXPECT_EQ(f.v().selection_mode->kind, SelectionMode::Kind::Selecting);
  f.pointer(ui::PointerEvent::move, f.at(3, 8));
  f.pointer(ui::PointerEvent::up, f.at(3, 8));
  EXPECT_EQ(f.t.clipboard_text(), "286\n287\n288\n289");
  f.window->on_frame();
  EXPECT_TRUE(f.window->find("selection-hint"));
  EXPECT_EQ(selection_hint_text(f.v().selection_mode->snapshot->grid().display_offset()),
            "Selecting in this pane · type or click outside to go back");
  f.wheel(f.at(3, 8), 5);
  EXPECT_EQ(selection_hint_text(f.v().selection_mode->snapshot->grid().display_offset()),
            "↑ 5 lines · scroll down or type to go back");
  f.t.type("x");
  EXPECT_FALSE(f.v().selection_mode);

  // The right pane's history cannot be had (a local shell has no kelm):
  // the press and its release reach the program as reports.
  f.view->update(f.t.app, [&](TerminalView& v, Vx&) { v.connector = local_shell_connector(); });
  f.pointer(ui::PointerEvent::down, f.at(45, 3));
  f.pointer(ui::PointerEvent::up, f.at(45, 3));
  ASSERT_TRUE(f.wait([&] { return !f.v().pending_press; }));
  const std::string sent = f.recorded(std::string("x\x1b[<0;46;4M\x1b[<0;46;4m").size());
  EXPECT_NE(sent.find("\x1b[<0;46;4M\x1b[<0;46;4m"), std::string::npos) << shown(sent);
  EXPECT_FALSE(f.v().selection_mode);
}

TEST(TerminalSelectionMode, OnlyTheLastRequestsAnswerForTheSamePaneIsTaken) {
  Recorder f("\\033[?1000h\\033[?1006h");
  f.two_panes_without_an_agent();
  varlith::core::mux::PaneHistory h;
  h.width = 40, h.height = 20, h.historySize = 30;
  for (int i = 1; i <= 50; i++) h.text += fmt::format("{}\n", i);
  auto apply = [&](std::uint64_t request) {
    f.view->update(f.t.app, [&](TerminalView& v, Vx& cx) { apply_pane_history(v, request, h, cx); });
  };
  f.pointer(ui::PointerEvent::down, f.at(2, 2));
  const std::uint64_t first = f.v().pending_press->request;
  f.pointer(ui::PointerEvent::up, f.at(2, 2));  // a plain click goes to the program at once
  f.pointer(ui::PointerEvent::down, f.at(45, 2));
  const std::uint64_t second = f.v().pending_press->request;
  EXPECT_NE(first, second);
  apply(first);
  EXPECT_FALSE(f.v().selection_mode) << "the replaced request's answer is dropped";
  ASSERT_TRUE(f.v().pending_press);
  // The pane moved meanwhile: its answer no longer fits it.
  f.view->update(f.t.app, [&](TerminalView& v, Vx& cx) {
    set_session_panes(v, {{"%1", 0, 0, 30, 20, true}, {"%2", 31, 0, 50, 20, false}}, cx);
  });
  apply(second);
  EXPECT_FALSE(f.v().selection_mode);
  EXPECT_FALSE(f.v().pending_press);

  // Scrolling up gathers the lines of a request in flight; the snapshot opens
  // scrolled back by their sum, and a history that fits its pane opens nothing.
  f.wheel(f.at(10, 5), 2);
  f.wheel(f.at(10, 5), 3);
  ASSERT_TRUE(f.v().pending_press);
  EXPECT_EQ(f.v().pending_press->scroll_total, 5);
  apply(f.v().pending_press->request);
  ASSERT_TRUE(f.v().selection_mode);
  EXPECT_EQ(f.v().selection_mode->snapshot->grid().display_offset(), 5u);
  f.wheel(f.at(10, 5), -5);
  EXPECT_FALSE(f.v().selection_mode) << "back at the bottom";
  h.text = "only\n", h.historySize = 0;
  f.wheel(f.at(10, 5), 2);
  apply(f.v().pending_press->request);
  EXPECT_FALSE(f.v().selection_mode);
}

TEST(TerminalMouse, PanesFocusCloseMarksAndDividers) {
  Recorder f("\\033[?1002h\\033[?1006h");
  f.view->update(f.t.app, [&](TerminalView& v, Vx& cx) {
    set_session_panes(v, {{"%1", 0, 0, 40, 20, true}, {"%3", 41, 0, 40, 20, false}}, cx);
    set_divider_drag(v, true, cx);
  });
  auto count = [&](std::string_view name) {
    return std::count_if(f.events.begin(), f.events.end(), [&](auto& e) { return event_name(e) == name; });
  };
  // Focus follows the pointer on this computer, once per pane change.
  f.pointer(ui::PointerEvent::move, f.at(50, 5));
  f.pointer(ui::PointerEvent::move, f.at(52, 6));
  EXPECT_EQ(count("FocusPane"), 1);
  EXPECT_TRUE(f.v().pane_boxes[1].active);
  EXPECT_FALSE(f.v().pane_boxes[0].active);
  EXPECT_EQ(count("ClaimedSize"), 0) << "a local shell claims no size";

  // The divider: hovered, then dragged with motion reports; the release ends it.
  f.pointer(ui::PointerEvent::move, f.at(40, 5));
  EXPECT_EQ(f.v().hovered_divider, (DividerMarker{DividerKind::vertical, 40}));
  EXPECT_EQ(pointer_cursor(f.v()), ui::CursorShape::resize_horizontal);
  f.pointer(ui::PointerEvent::down, f.at(40, 5));
  EXPECT_EQ(f.v().dragged_divider, (DividerMarker{DividerKind::vertical, 40}));
  EXPECT_EQ(pointer_cursor(f.v()), ui::CursorShape::closed_hand);
  f.t.clock.advance(std::chrono::milliseconds(100));
  f.pointer(ui::PointerEvent::move, f.at(42, 5));
  f.pointer(ui::PointerEvent::move, f.at(43, 5));  // within 80 ms of the last
  EXPECT_EQ(count("DividerDragged"), 1);
  f.pointer(ui::PointerEvent::up, f.at(43, 5));
  EXPECT_EQ(f.v().dragged_divider.kind, DividerKind::none);
  const std::string want = "\x1b[<0;41;6M\x1b[<32;43;6M\x1b[<32;44;6M\x1b[<0;44;6m";
  EXPECT_EQ(shown(f.recorded(want.size())), shown(want));

  // The close mark: the last two columns of a pane's top row.
  f.pointer(ui::PointerEvent::move, f.at(80, 0));
  EXPECT_EQ(f.v().hovered_close, "%3");
  f.pointer(ui::PointerEvent::down, f.at(80, 0));
  auto it = std::find_if(f.events.begin(), f.events.end(), [](auto& e) { return std::holds_alternative<event::ClosePane>(e); });
  ASSERT_NE(it, f.events.end());
  EXPECT_EQ(std::get<event::ClosePane>(*it).pane, "%3");
}
