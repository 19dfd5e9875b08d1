// The session record: status changes, grid sizes, the listener's answers,
// and desk-term's command protocol.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <string>
#include <vector>

#include "desktop/core/session.hpp"
#include "kelm/base/subprocess.hpp"

namespace varlith::core {
namespace {

namespace ss = session_status;

// The order of the members matters: the callback counts in notified, and shared is built from
// ch.first. As the record holds only a weak sender, ch also keeps the channel open for the length
// of a test.
struct Fixture {
  int notified = 0;
  std::pair<InputSender, InputReceiver> ch = make_channel<SessionInput>();
  SessionShared shared{[this] { ++notified; }, ch.first, GridSize{80, 24, 8, 16}};

  // Takes what is queued and stops when no value comes, whether the channel is empty or closed.
  // The exchange leaves the optional empty before each new receive.
  std::vector<SessionInput> drain() {
    std::vector<SessionInput> out;
    std::optional<SessionInput> in;
    while (ch.second.try_recv(in) == Recv::Value) out.push_back(std::move(*std::exchange(in, std::nullopt)));
    return out;
  }
  // Drains the whole queue, so inputs of other kinds, such as SetSize, are discarded along the
  // way.
  std::string bytes() {
    std::string s;
    for (auto& in : drain())
      if (auto* b = std::get_if<session_input::Bytes>(&in)) s += b->bytes;
    return s;
  }
};

TEST(SessionStatus, OnlyAChangeNotifies) {
  Fixture f;
  f.shared.set_session_status(ss::Reconnecting{"lost", 3});
  f.shared.set_session_status(ss::Reconnecting{"lost", 3});
  EXPECT_EQ(f.notified, 1);
  f.shared.set_session_status(ss::Reconnecting{"lost", 4});
  EXPECT_EQ(f.notified, 2);
  f.shared.set_session_status(ss::Ended{"bye"});
  f.shared.set_session_status(ss::Ended{"bye"});
  EXPECT_EQ(f.notified, 3);
  f.shared.set_session_status(ss::Failed{"bye"});
  EXPECT_EQ(f.notified, 4) << "another variant with the same text differs";
  f.shared.set_session_status(ss::NoFreePty{});
  f.shared.set_session_status(ss::NoFreePty{});
  EXPECT_EQ(f.notified, 5);
  EXPECT_TRUE(std::holds_alternative<ss::NoFreePty>(f.shared.session_status()));
  // The flag was never cleared, yet each change above still notified: status changes are not
  // merged the way mark_changed merges output.
  EXPECT_TRUE(f.shared.needs_redraw());
}

TEST(SessionGrid, ResizeClampsAndQueuesOnlyGridChanges) {
  Fixture f;
  f.shared.resize_session_grid(1, 0, 8, 16);
  EXPECT_EQ(f.shared.size(), (GridSize{2, 1, 8, 16}));
  // Columns times 100 plus rows checks both in one number: 2 and 1 give 201.
  EXPECT_EQ(f.shared.with_terminal([](term::Terminal& t, auto&) { return t.cols() * 100 + t.rows(); }), 201);
  // The task must hear of the resize once, in the clamped size and not the requested one.
  auto q = f.drain();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(std::get<session_input::SetSize>(q[0]).cols, 2);

  f.shared.resize_session_grid(2, 1, 9, 18);
  EXPECT_EQ(f.shared.size(), (GridSize{2, 1, 9, 18}));
  EXPECT_TRUE(f.drain().empty()) << "a new cell size alone is no resize";

  // Each side is clamped by itself, so an oversized width leaves the three rows as asked.
  f.shared.resize_session_grid(60000, 3, 9, 18);
  EXPECT_EQ(f.shared.size().columns, 4096);
  f.shared.resize_session_grid(3, 60000, 9, 18);
  EXPECT_EQ(f.shared.size().rows, 2048);
  f.drain();

  // With the receiver gone the SetSize is dropped, but the terminal itself must still take the new
  // grid.
  f.ch.second.close();
  f.shared.resize_session_grid(100, 30, 9, 18);
  EXPECT_EQ(f.shared.with_terminal([](term::Terminal& t, auto&) { return t.cols(); }), 100);
  EXPECT_TRUE(f.drain().empty());
}

TEST(SessionListener, AnswersFromTheThemeAndTheSize) {
  Fixture f;
  // The theme belongs to the process, so the background set here stays in place after this test.
  // The test starts from the current colours and changes only that one.
  auto theme = terminal_theme_colours();
  theme.background = {0x10, 0x20, 0x30};
  set_terminal_theme_colours(theme);
  // Parses inside with_terminal, so the listener's replies are produced while the terminal lock is
  // held. A listener method that took that lock again would hang here.
  auto feed = [&](std::string_view s) {
    f.shared.with_terminal([&](term::Terminal& t, term::Processor& p) {
      p.advance(t, s, term::Processor::Clock::now());
    });
  };
  // Asks for colours 196 and 244, the background, the grid size and the pixel size. Each colour
  // byte is written twice, so 0x80 becomes 8080, and a reply ends with the same terminator as its
  // query. Sizes go height first: 24 rows of 16 give 384 and 80 columns of 8 give 640.
  feed("\x1b]4;196;?\x07\x1b]4;244;?\x07\x1b]11;?\x1b\\\x1b[18t\x1b[14t");
  EXPECT_EQ(f.bytes(),
            "\x1b]4;196;rgb:ffff/0000/0000\x07\x1b]4;244;rgb:8080/8080/8080\x07\x1b]11;rgb:1010/2020/3030\x1b\\"
            "\x1b[8;24;80t\x1b[4;384;640t");
  theme.background = {0xff, 0xee, 0xdd};
  set_terminal_theme_colours(theme);
  feed("\x1b]11;?\x07");
  EXPECT_EQ(f.bytes(), "\x1b]11;rgb:ffff/eeee/dddd\x07");
  // The program's own override does not change the answer.
  feed("\x1b]11;#000000\x07\x1b]11;?\x07");
  EXPECT_EQ(f.bytes(), "\x1b]11;rgb:ffff/eeee/dddd\x07");
  feed("\x1b]52;c;?\x07");
  EXPECT_EQ(f.bytes(), "");

  f.shared.clear_redraw();
  const int before = f.notified;
  // Two titles in one feed wake the view once, since the redraw flag is still set when the second
  // arrives, and the later title is the one kept.
  feed("\x1b]2;one\x07\x1b]2;two\x07");
  EXPECT_EQ(f.notified, before + 1);
  EXPECT_EQ(f.shared.session_title(), "two");

  f.ch.second.close();
  feed("\x1b[c");  // dropped without an error
  // The ends of the colour cube: 16 has components 0, 0, 0, and 231 has 5, 5, 5, each 55 + 200 =
  // 255. 300 is beyond every range and falls back to the foreground.
  EXPECT_EQ(colour_of_index(theme, 16), (term::Rgb{0, 0, 0}));
  EXPECT_EQ(colour_of_index(theme, 231), (term::Rgb{255, 255, 255}));
  EXPECT_EQ(colour_of_index(theme, 300), theme.foreground);
}

TEST(SessionListener, ShellExitAndLoopExitAreTwoEvents) {
  Fixture f;
  int woken = 0;
  f.shared.on_exit_signal([&] { ++woken; });
  struct Case {
    int status;
    std::string want;
  };
  // 512 carries exit code 2 in its second byte. 9 and 0x7f01 both have a signal in the low seven
  // bits, and that decides the message before the second byte is looked at.
  for (const auto& c : std::vector<Case>{{0, "the shell exited"}, {512, "the shell exited (2)"}, {9, "the shell was stopped"}, {0x7f01, "the shell was stopped"}}) {
    f.shared.child_exit(c.status);
    EXPECT_EQ(f.shared.exit_message(), c.want) << c.status;
  }
  EXPECT_EQ(woken, 0);
  // Cleared so that the last check shows loop_exit itself asks for no redraw; it only calls the
  // exit signal.
  f.shared.clear_redraw();
  f.shared.loop_exit();
  EXPECT_EQ(woken, 1);
  EXPECT_FALSE(f.shared.needs_redraw());
}

TEST(PaneSnapshot, TheLastLineBreakIsNotFed) {
  mux::PaneHistory h;
  h.width = 10;
  h.height = 3;
  h.historySize = 2;
  h.text = "h1\nh2\n\x1b[31ms1\x1b[0m\ns2\ns3\n";
  // Asking for 0 lines still keeps the recorded history. Five lines on a grid of three rows leave
  // h1 and h2 above it, so line -2 is h1 and row 2 is s3. Had the last line break been fed, s1
  // would have scrolled off as well and the history would hold three lines.
  auto t = pane_snapshot(h, 0);
  ASSERT_EQ(t->grid().history_size(), 2u);
  EXPECT_EQ(t->cell_text(t->grid().line(-2).cells[0]), "h");
  EXPECT_EQ(t->grid().line(0).cells[0].fg, term::Color::indexed(1));
  EXPECT_EQ(t->cell_text(t->grid().line(2).cells[1]), "3");
}

// Runs the desk-term program with a script on its input and compares its whole output, so a
// missing, extra or reordered answer fails.
TEST(DeskTerm, CommandsAnswerOneJsonLineEach) {
  kelm::RunOptions o;
  o.argv = {DESK_TERM, "grid", "--cols", "20", "--rows", "5"};
  // feedx and wait print nothing, so these fifteen commands give eleven lines. The first screen is
  // blank because mode 2026 holds output back; the hold has run out after the wait, and "sync"
  // appears without an end sequence. The last feedx stores clipboard text, sets a title and rings
  // the bell, yet the events after it count one notification.
  o.input =
      "feedx \\e[?2026hsync\n"
      "screen\n"
      "wait 150\n"
      "screen\n"
      "feedx \\e[5;10H\\e[6n\n"
      "replies\n"
      "resize 1 0\n"
      "status Reconnecting 3 lost\n"
      "status Reconnecting 3 lost\n"
      "child_exit 512\n"
      "events\n"
      "feedx \\e]52;c;aGk=\\a\\e]2;t\\a\\a\n"
      "clipboard\n"
      "events\n"
      "bogus\n";
  auto r = kelm::run(o);
  ASSERT_TRUE(r && r->ok()) << (r ? r->err : r.error().message());
  const std::vector<std::string> want = {
      R"({"cols":20,"rows":5,"cursor":[0,0],"cursor_visible":true,"alt":false,"title":"","lines":["","","","",""]})",
      R"({"cols":20,"rows":5,"cursor":[0,4],"cursor_visible":true,"alt":false,"title":"","lines":["sync","","","",""]})",
      R"({"bytes":"\u001b[5;10R"})",
      R"({"size":[2,1,8,16],"resized":true,"queued":true})",
      R"({"notified":true})",
      R"({"notified":false})",
      R"j({"exit_message":"the shell exited (2)"})j",
      R"({"notified":0,"bell":false,"title":""})",
      R"({"text":"hi"})",
      R"({"notified":1,"bell":true,"title":"t"})",
      R"({"error":"unknown command bogus"})",
  };
  std::vector<std::string> got;
  std::size_t at = 0;
  // Cuts the output at its line breaks, so that a failure shows the answers as a list beside the
  // expected one.
  while (at < r->out.size()) {
    auto nl = r->out.find('\n', at);
    got.push_back(r->out.substr(at, nl - at));
    at = nl + 1;
  }
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace varlith::core
