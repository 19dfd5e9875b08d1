/*
 * Tests the terminal view from its pure helpers up to real shells in a test window. The first
 * tests call key encoding, paste, status texts, colours, grid sizes and link paths directly and
 * compare their results with fixed values. The job test spawns /bin/sh itself, and the view tests
 * run a script or a shell through ShellHarness. Two kinds of time meet there: what a real process
 * does is polled for with wait or eventually, while blinks and notices move only as the test
 * advances its executor's clock. Frame, build and paint counters show how much work a change
 * caused.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/app/shell/keys.hpp"
#include "desktop/app/views/terminal/element.hpp"
#include "desktop/app/views/terminal/input.hpp"
#include "desktop/app/views/terminal/keys.hpp"
#include "desktop/app/views/terminal/render.hpp"
#include "desktop/app/testkit/eventually.hpp"
#include "desktop/app/testkit/home.hpp"
#include "desktop/app/views/terminal/shell_harness.hpp"
#include "desktop/app/views/terminal/shells.hpp"
#include "desktop/app/views/terminal/view.hpp"
#include "desktop/core/net.hpp"
#include "desktop/ui/render/renderer.hpp"
#include "desktop/ui/test/testkit.hpp"

namespace fs = std::filesystem;
using namespace varlith::terminal;
using namespace varlith::terminal::testing;
using namespace std::chrono_literals;

namespace {

// Makes control bytes readable in a failure: "\x1b[A" becomes "1B 5B 41". The loop variable is
// unsigned so that bytes from 80 up print as two digits, and the check keeps pop_back off an empty
// string.
std::string hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02X} ", c);
  if (!out.empty()) out.pop_back();
  return out;
}

// An empty text leaves the event as key_event made it; a given one replaces its text.
ui::KeyEvent key(std::string_view stroke, std::string text = {}) {
  ui::KeyEvent e = ui::test::key_event(stroke);
  if (!text.empty()) e.text = std::move(text);
  return e;
}

// Blocks until the job is done and unwraps its value, so a test can compare it directly.
template <class T>
T run_job_now(varlith::core::Task<T> job) {
  auto v = varlith::core::run_blocking(std::move(job));
  EXPECT_TRUE(v.has_value());
  return std::move(*v);
}

}  // namespace

TEST(TerminalKeys, EncodesTheTable) {
  struct Case {
    std::string_view stroke;
    bool app_cursor;
    std::optional<std::string_view> bytes;
  };
  // The modifier parameter is 1 plus 1 for shift, 2 for alt and 4 for ctrl: ctrl-alt-delete gives
  // 7, ctrl-alt-shift-f12 gives 8. With a modifier the arrows keep the "[1;" form even in
  // application cursor mode. The NUL cases state their length, since a plain "\0" literal would
  // make an empty view. nullopt means that the key encodes to no bytes at all.
  const Case cases[] = {
      {"up", false, "\x1b[A"},
      {"up", true, "\x1bOA"},
      {"shift-up", false, "\x1b[1;2A"},
      {"shift-up", true, "\x1b[1;2A"},
      {"home", true, "\x1bOH"},
      {"ctrl-end", false, "\x1b[1;5F"},
      {"f1", false, "\x1bOP"},
      {"alt-f4", false, "\x1b[1;3S"},
      {"ctrl-alt-delete", false, "\x1b[3;7~"},
      {"pagedown", false, "\x1b[6~"},
      {"f5", false, "\x1b[15~"},
      {"ctrl-f5", false, "\x1b[15;5~"},
      {"ctrl-alt-shift-f12", false, "\x1b[24;8~"},
      {"tab", false, "\t"},
      {"shift-tab", false, "\x1b[Z"},
      {"ctrl-tab", false, "\t"},
      {"enter", false, "\r"},
      {"shift-enter", false, "\x1b\r"},
      {"alt-enter", false, "\x1b\r"},
      {"escape", false, "\x1b"},
      {"alt-escape", false, "\x1b\x1b"},
      {"backspace", false, "\x7f"},
      {"ctrl-backspace", false, "\x08"},
      {"ctrl-alt-backspace", false, "\x08"},
      {"alt-backspace", false, "\x1b\x7f"},
      {"ctrl-[", false, "\x1b"},
      {"ctrl-/", false, "\x1f"},
      {"ctrl-space", false, std::string_view("\0", 1)},
      {"ctrl-2", false, std::string_view("\0", 1)},
      {"ctrl-8", false, "\x7f"},
      {"ctrl-c", false, "\x03"},
      {"ctrl-alt-c", false, "\x1b\x03"},
      {"alt-a", false, "\x1b" "a"},
      {"ctrl-1", false, std::nullopt},
      {"super-a", false, std::nullopt},
      {"ctrl-super-c", false, std::nullopt},
      {"a", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = encode_key(key(c.stroke), c.app_cursor);
    // Stops before the dereference below when only one side has bytes, and names the stroke.
    ASSERT_EQ(got.has_value(), c.bytes.has_value()) << c.stroke;
    if (got) {
      EXPECT_EQ(hex(*got), hex(*c.bytes)) << c.stroke;
    }
  }
}

TEST(TerminalKeys, KoreanLayoutAndNonAsciiAlt) {
  // On the Korean two-set layout ㅊ sits on the C key and ㅁ on the A key, so ctrl gives 03 and alt
  // gives ESC with "a". No Latin letter stands behind é, so its own UTF-8 bytes follow the ESC.
  ui::KeyEvent chieut{true, false, "ㅊ", 0, ui::mod_control, ""};
  EXPECT_EQ(hex(*encode_key(chieut, false)), "03");
  ui::KeyEvent mieum{true, false, "ㅁ", 0, ui::mod_alt, ""};
  EXPECT_EQ(hex(*encode_key(mieum, false)), "1B 61");
  ui::KeyEvent e_acute{true, false, "é", 0, ui::mod_alt, ""};
  EXPECT_EQ(hex(*encode_key(e_acute, false)), "1B C3 A9");
  // ㄲ is typed with shift on the R key, yet the letter comes back in lower case.
  EXPECT_EQ(hangul_key_letter("ㄲ"), 'r');
  EXPECT_EQ(hangul_key_letter("ㄳ"), std::nullopt);  // a compound consonant
  EXPECT_EQ(hangul_key_letter("ab"), std::nullopt);
}

TEST(TerminalPaste, LineEndsAndBrackets) {
  // CR LF counts as one line end and becomes a single CR, as does a lone LF.
  EXPECT_EQ(prepare_paste("a\r\nb\nc", false), "a\rb\rc");
  EXPECT_EQ(prepare_paste("x\x1by", false), "x\x1by");
  // Within brackets the ESC is dropped, so pasted text cannot carry an end marker that closes the
  // paste early; without brackets it passes through.
  EXPECT_EQ(prepare_paste("x\x1by", true), "\x1b[200~xy\x1b[201~");
  // A quote inside a name closes the quoting, adds an escaped quote and opens it again. The space
  // at the end separates the paths from what is typed next.
  EXPECT_EQ(quote_dropped_paths({"/tmp/a b", "/tmp/it's"}), "'/tmp/a b' '/tmp/it'\\''s' ");
  EXPECT_TRUE(has_control_characters("a\nb"));
  // C2 9B is U+009B, a control character beyond ASCII. The literal is split because a "b" right
  // after \x9b would be read as one more hex digit.
  EXPECT_TRUE(has_control_characters("a\xc2\x9b" "b"));
  EXPECT_FALSE(has_control_characters("/tmp/é b"));
}

TEST(TerminalStatus, BoxTextsAndButtons) {
  struct Case {
    SessionStatus status;
    bool local;
    std::optional<std::string> text, button;
  };
  // The local flag changes the Connecting text and the Ended button. A Live session and one
  // without a free pty have no box here, which the missing text stands for.
  const Case cases[] = {
      {ss::Connecting{}, true, "starting the shell…", std::nullopt},
      {ss::Connecting{}, false, "connecting…", std::nullopt},
      {ss::Live{}, false, std::nullopt, std::nullopt},
      {ss::Reconnecting{"connection refused", 3}, false, "reconnecting (3/8) — connection refused", "Retry now"},
      {ss::Ended{"the shell exited (3)"}, true, "the shell exited (3)", "Start again"},
      {ss::Ended{"the session ended"}, false, "the session ended", "Open again"},
      {ss::Failed{"no route"}, false, "gave up — no route", "Retry"},
      {ss::NoFreePty{}, false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto box = status_box_for(c.status, c.local);
    // Both sides have to agree on whether there is a box before either is dereferenced; the index
    // tells which status failed.
    ASSERT_EQ(box.has_value(), c.text.has_value()) << c.status.index();
    if (!box) continue;
    EXPECT_EQ(box->text, *c.text);
    EXPECT_EQ(box->button, c.button);
  }
  EXPECT_EQ(status_box_for(ss::Reconnecting{"x", 1}, false)->tone, StatusTone::attention);
  EXPECT_EQ(status_box_for(ss::Failed{"x"}, false)->tone, StatusTone::danger);
}

TEST(TerminalStatus, NoPtyExplanation) {
  varlith::core::ptys::Ptys p;
  p.max = 256, p.used = 256;
  // Without any counts the title still names the host, and a review is offered.
  auto none = no_pty_explanation("This computer", std::nullopt);
  EXPECT_EQ(none.title, "This computer is out of terminals");
  EXPECT_TRUE(none.review);
  p.ghosts = 12;
  auto ghosts = no_pty_explanation("bars", p);
  EXPECT_EQ(ghosts.body, "256 of 256 in use, 12 by ghost shells. New windows can't open until some are freed.");
  EXPECT_TRUE(ghosts.review);
  // A review is withheld when the ghost count is known to be zero. The reset below makes the count
  // unknown, and then the review is offered again.
  p.ghosts = 0, p.approx = true;
  auto zero = no_pty_explanation("bars", p);
  EXPECT_EQ(zero.body, "about 256 of 256 in use. Close some windows to free them.");
  EXPECT_FALSE(zero.review);
  p.ghosts.reset();
  EXPECT_TRUE(no_pty_explanation("bars", p).review);
}

TEST(TerminalInput, MarkedTextRangesInUtf16) {
  ui::Utf16Range adj;
  // The range is in UTF-16 units, not bytes: the two syllables are two units, so {0, 9} is cut to
  // {0, 2}.
  EXPECT_EQ(marked_text_range("한글", {0, 9}, adj), "한글");
  EXPECT_EQ(adj, (ui::Utf16Range{0, 2}));
  // The emoji takes units 1 and 2, so a range ending at 2 splits its pair, and the half left over
  // becomes U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(marked_text_range("a😀b", {0, 2}, adj), "a\xef\xbf\xbd");
  // The text is 1 + 2 + 1 = 4 units long, so a range starting at 5 collapses to the empty {4, 4}.
  EXPECT_EQ(marked_text_range("a😀b", {5, 7}, adj), "");
  EXPECT_EQ(adj, (ui::Utf16Range{4, 4}));
}

TEST(TerminalColours, CellStyles) {
  ThemeColours th;
  // Each palette entry carries its index as its red value, so a result tells which entry was
  // picked.
  for (int i = 0; i < 16; i++) th.ansi[static_cast<std::size_t>(i)] = {std::uint8_t(i), 0, 0};
  th.background = {1, 2, 3}, th.foreground = {200, 200, 200}, th.cursor = {9, 9, 9}, th.selection = {50, 60, 70};
  ColourOverrides o{};
  term::Terminal t(10, 2);
  term::Cell c;
  c.ch = U'x';
  c.fg = term::Color::indexed(1);
  c.attrs = term::attr::Bold;
  auto s = resolve_cell_style(t, c, 0, o, th, false);
  // Bold moves index 1 to 1 + 8 = 9.
  EXPECT_EQ(s->fg, (term::Rgb{9, 0, 0}));  // bright form
  c.attrs = term::attr::Inverse;
  s = resolve_cell_style(t, c, 0, o, th, true);
  // For an inverse cell that is also selected, the text takes the theme's background and the
  // selection colour fills the cell.
  EXPECT_EQ(s->fg, th.background);
  EXPECT_EQ(s->bg, th.selection);
  c.attrs = term::attr::Dim;
  c.fg = term::Color::rgb(255, 3, 0);
  // Dim keeps two thirds of each channel: 255 becomes 170 and 3 becomes 2.
  EXPECT_EQ(resolve_cell_style(t, c, 0, o, th, false)->fg, (term::Rgb{170, 2, 0}));
  o[4] = term::Rgb{1, 1, 1};
  EXPECT_EQ(resolve_terminal_color(term::Color::indexed(4), true, o, th), (term::Rgb{1, 1, 1}));
  // The 6×6×6 colour cube starts at 16, and 196 = 16 + 36 · 5 is its full red. The grey ramp
  // starts at 232 with the value 8.
  EXPECT_EQ(resolve_terminal_color(term::Color::indexed(196), true, o, th), (term::Rgb{255, 0, 0}));
  EXPECT_EQ(resolve_terminal_color(term::Color::indexed(232), true, o, th), (term::Rgb{8, 8, 8}));
  // Two thirds of the foreground's 200, rounded down, as for a dim cell.
  EXPECT_EQ(theme_named_color(th, 268), (term::Rgb{133, 133, 133}));
  term::Cell spacer;
  spacer.attrs = term::attr::Spacer;
  // A spacer cell has no style of its own.
  EXPECT_FALSE(resolve_cell_style(t, spacer, 1, o, th, false));

  // The reverse screen swaps the default colours only; an underline colour
  // resolves like the text's.
  term::Terminal r(10, 2);
  // Turns the reverse screen on, then writes "a" in default colours with an underline in index 4,
  // and "b" with both of its colours set. So "a" comes out swapped while "b" keeps what it asked
  // for.
  r.feed("\x1b[?5h\x1b[4;58;5;4ma\x1b[31;44mb");
  const auto a = resolve_cell_style(r, r.grid().row(0).cells[0], 0, o, th, false);
  EXPECT_EQ(a->fg, th.background);
  EXPECT_EQ(a->bg, th.foreground);
  EXPECT_EQ(a->underline, (term::Rgb{1, 1, 1})) << "index 4, overridden above";
  const auto b = resolve_cell_style(r, r.grid().row(0).cells[1], 1, o, th, false);
  EXPECT_EQ(b->fg, th.ansi[1]);
  EXPECT_EQ(b->bg, (term::Rgb{1, 1, 1}));
  EXPECT_FALSE(resolve_cell_style(t, c, 0, o, th, false)->underline);
}

TEST(TerminalGrid, MetricsAndSize) {
  ui::test::TestApp t;
  auto m = measure_cells(t.app.text(), "MesloLGS NF", 13, 1.45f);
  auto dejavu = t.app.text().font_id(ui::Font{"DejaVu Sans Mono", {}, 400, ui::FontStyle::upright});
  ASSERT_TRUE(dejavu);
  // Asked for MesloLGS NF, the measure has to give the width of "m" in DejaVu Sans Mono.
  EXPECT_FLOAT_EQ(m.cell_width, *t.app.text().advance(*dejavu, 13, U'm'));
  // 13 · 1.45 = 18.85 rounds up to 19, while 13.4 · 1.0 below rounds down to 13, so heights are
  // whole pixels by nearest rounding.
  EXPECT_EQ(m.cell_height, 19);
  EXPECT_EQ(measure_cells(t.app.text(), "DejaVu Sans Mono", 13.4f, 1.0f).cell_height, 13);
  // Even an area smaller than one cell gives a grid of 2 columns and 1 row. The next case is the
  // plain division: 700 / 7 and 190 / 19.
  EXPECT_EQ(grid_size_for({5, 0}, {7, 19, 13}), (std::pair<std::uint16_t, std::uint16_t>{2, 1}));
  EXPECT_EQ(grid_size_for({700, 190}, {7, 19, 13}), (std::pair<std::uint16_t, std::uint16_t>{100, 10}));
}

TEST(LocalShells, ChildCommandsAndTitles) {
  // The lines left out have another parent (1, and 4120, which merely begins with 412), a negative
  // id, an id too large for 32 bits, or no name. From the rest, the folder, all leading dashes and
  // the spaces around the name are removed.
  const std::string out =
      "    1 init\n"
      "  412 -bash\n"
      "  412 /usr/bin/sleep\n"
      "+412 vim\n"
      "  412 \n"
      "4120 other\n"
      " -412 neg\n"
      "99999999999 big\n"
      "412\n"
      "  412   --login-thing  \n";
  EXPECT_EQ(child_commands(out, 412), (std::vector<std::string>{"bash", "sleep", "vim", "login-thing"}));
  EXPECT_EQ(shell_tab_title("vim notes.md", "/bin/sh"), "vim notes.md");
  EXPECT_EQ(shell_tab_title("", "/bin/sh"), "sh");
  // A path that ends in a slash has an empty last part, which counts as no name.
  EXPECT_EQ(shell_tab_title("", "/bin/"), "shell");
  EXPECT_EQ(shell_tab_title("", nullptr), "shell");
  EXPECT_EQ(shell_folder(0), std::nullopt);
  EXPECT_EQ(shell_folder(::getpid()), fs::current_path().string());
}

TEST(LocalShellJobs, ChildrenAndFolderOfARealShell) {
  desk_test::TempDir tmp("term76-jobs");
  const fs::path dir = tmp.path();
  // The shell waits on a pipe the test holds: should the test's process
  // die before its end, the pipe closes and the shell takes its child along.
  const std::string script = "cd '" + dir.string() + "' || exit 1; sleep 300 & read -r _; kill $!";
  int hold[2];
  // Close-on-exec keeps the write end out of the spawned shell. If the shell held a copy, its own
  // read would never see the pipe close. The read end reaches it through the dup2 onto descriptor
  // 0, which stays open over the exec.
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_adddup2(&files, hold[0], 0);
  std::vector<char*> argv{const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()),
                          nullptr};
  // A group of its own, so that the sleep goes with the shell at the end.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id is the child's own pid, which is what lets Reap signal the
  // whole group with -pid.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, "/bin/sh", &files, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&files);
  ::close(hold[0]);
  // The group goes at the end however the test ends.
  struct Reap {
    // A pid of 0 marks a spawn that failed. Signalling it would reach the test's own process
    // group, so the destructor then closes just the pipe. The guard stands before the assertion on
    // the spawn so that this happens on failure too.
    pid_t pid;
    int hold;
    ~Reap() {
      if (pid > 0) {
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
      ::close(hold);
    }
  } reap{spawned == 0 ? pid : 0, hold[1]};
  ASSERT_EQ(spawned, 0);
  std::vector<std::string> kids;
  // The shell may not have started its child yet when ps first runs, so the job is repeated until
  // the child shows up.
  desk_test::eventually([&] {
    kids = run_job_now(shell_children_job(pid));
    return std::find(kids.begin(), kids.end(), "sleep") != kids.end();
  });
  EXPECT_NE(std::find(kids.begin(), kids.end(), "sleep"), kids.end());
  // The script changes folder before it starts the sleep, so once the sleep has been seen the
  // folder is settled.
  EXPECT_EQ(run_job_now(shell_folder_job(pid)), dir.string());
  // A pid of 0, which the view reports when no shell runs, gives an empty answer from both jobs.
  EXPECT_TRUE(run_job_now(shell_children_job(0)).empty());
  EXPECT_EQ(run_job_now(shell_folder_job(0)), std::nullopt);
}

TEST(LocalShells, LinkPathsAndDocumentChecks) {
  // std::get throws on a PathRefusal, so an unexpected refusal fails the test.
  auto abs = [](auto v) { return std::get<std::string>(v); };
  EXPECT_EQ(abs(resolve_link_path("/a/b.md", true, std::nullopt, std::nullopt)), "/a/b.md");
  EXPECT_EQ(abs(resolve_link_path("~/n.md", true, std::nullopt, "/home/u")), "/home/u/n.md");
  EXPECT_EQ(abs(resolve_link_path("d/n.md", true, "/w", std::nullopt)), "/w/d/n.md");
  // Each refusal has the other folder at hand, which shows that neither one stands in for the
  // other.
  EXPECT_EQ(std::get<PathRefusal>(resolve_link_path("d/n.md", true, std::nullopt, "/h")).kind, PathRefusal::no_folder);
  EXPECT_EQ(std::get<PathRefusal>(resolve_link_path("~/n.md", true, "/w", std::nullopt)).kind, PathRefusal::no_home);
  EXPECT_TRUE(is_markdown_path("A.MD"));
  // A name that is nothing but the extension does not count as Markdown, while the extension's
  // case does not matter.
  EXPECT_FALSE(is_markdown_path(".md"));
  EXPECT_FALSE(is_markdown_path("x.mdx"));

  desk_test::TempDir tmp("term76-docs");
  const fs::path dir = tmp.path();
  auto write = [&](const std::string& name, std::size_t size) {
    std::ofstream(dir / name) << std::string(size, 'x');
    return (dir / name).string();
  };
  // 1572864 bytes are 1.5 · 1024 · 1024, which the refusal prints as 1.5 MB.
  const std::string small = write("small.md", 10), big = write("big.md", 1572864), plain = write("plain.txt", 3);
  // The check answers with the size when the file is accepted and with the reason as a string when
  // it is not.
  EXPECT_EQ(std::get<std::uint64_t>(check_document_file(small)), 10u);
  EXPECT_EQ(std::get<std::string>(check_document_file(big)), "1.5 MB, over the 1 MB a document holds");
  EXPECT_EQ(std::get<std::string>(check_document_file(plain)), "not a Markdown file");
  EXPECT_EQ(std::get<std::string>(check_document_file((dir / "none.md").string())), "no such file");
  // The name passes as Markdown, so it is the file type that refuses it.
  fs::create_directory(dir / "folder.md");
  EXPECT_EQ(std::get<std::string>(check_document_file((dir / "folder.md").string())), "not a file");

  auto read = read_document_file(small, std::nullopt);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->text, "xxxxxxxxxx");
  // A FIFO named like a document is refused at once instead of hanging the read.
  const std::string fifo = (dir / "x.md").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = read_document_file(fifo, dir.string());
  ASSERT_FALSE(r);
  // The temporary folder was passed as the home folder, hence the "~/" in the message; the next
  // case passes none and gets the full path.
  EXPECT_EQ(r.error().message(), "~/x.md: not a file");
  // Neither FF nor FE can occur in UTF-8.
  std::ofstream(dir / "bad.md") << "\xff\xfe";
  EXPECT_EQ(read_document_file((dir / "bad.md").string(), std::nullopt).error().message(),
            (dir / "bad.md").string() + ": not text");
  EXPECT_EQ(open_shell_link(0, "rel.md").error().message(), "the shell's folder is not known");
}

TEST(LocalShellView, TypingWaitsForItsEchoAndASteadyCursorKeepsNoTimer) {
  desk_test::TempDir tmp("term-quiet");
  const fs::path dir = tmp.path();
  const fs::path rec = dir / "bytes", script = dir / "silent";
  // Raw mode without echo means that nothing typed comes back to the screen; cat records the bytes
  // in a file instead.
  std::ofstream(script) << "#!/bin/sh\nstty raw -echo\nprintf 'ready\\r\\n'\nexec cat > '" << rec.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  ShellHarness f;
  f.start(script.string());
  // The script prints "ready" before its last line creates the file, so both are awaited: only
  // then does cat's output have a place to go.
  ASSERT_TRUE(f.wait([&] { return f.screen_has("ready") && fs::exists(rec); })) << f.tree();
  // The test window is not the active one: the cursor is steady, and once
  // the blink's tick has seen it, nothing waits on the clock any more.
  f.t.exec.advance(600ms);
  EXPECT_FALSE(f.t.exec.next_due().has_value());

  // A key the program takes without an echo changes nothing on screen: it
  // draws no frame of its own.
  const std::uint64_t frames = f.window->frames();
  f.key(key("x", "x"));
  // The byte in the file proves that the key arrived, so the unchanged frame count below is not
  // just a key still on its way.
  ASSERT_TRUE(f.wait([&] { return read_file(rec) == "x"; }));
  EXPECT_EQ(f.window->frames(), frames);

  // The window becomes active: the cursor blinks again, on the clock.
  f.window->on_focus(true);
  f.t.run_until_idle();
  f.t.run_until_idle();  // what the frame started runs on the next turn
  EXPECT_TRUE(f.t.exec.next_due().has_value());
  EXPECT_FALSE(f.v().cursor_blink_off);
  f.t.exec.advance(600ms);  // one tick, 530 ms past the key
  EXPECT_TRUE(f.v().cursor_blink_off);

  // Drawn no more (its tab went to the background), it keeps the focus it
  // had, but blinks for nobody: no frames, no timer.
  f.hidden = true;
  // The harness's flag takes effect with the next frame, so one is asked for and run before the
  // count is taken.
  f.window->refresh();
  f.t.run_until_idle();
  const std::uint64_t before = f.window->frames();
  f.t.exec.advance(1200ms);
  EXPECT_FALSE(f.t.exec.next_due().has_value());
  EXPECT_EQ(f.window->frames(), before);
}

// The blink's frames draw the last one again with the cursor's colours
// read anew: its block and, under it, the character in the cursor's colours
// or in its own. What they show is what a whole draw of the same phase
// shows, and their damage is the cursor's cell.
TEST(LocalShellView, TheBlinkDrawsWhatAWholeFrameDrawsWithinTheCursorsCell) {
  desk_test::TempDir tmp("term-blink");
  const fs::path script = tmp.path() / "wait";
  // The cursor stands on a character: a line, and the cursor moved back.
  std::ofstream(script) << "#!/bin/sh\nstty raw -echo\nprintf 'ready\\r\\nabcdef\\b\\b\\b'\nexec cat >/dev/null\n";
  fs::permissions(script, fs::perms::owner_all);
  ShellHarness f;
  f.start(script.string());
  f.window->on_focus(true);
  ASSERT_TRUE(f.wait([&] { return f.screen_has("abcdef"); })) << f.tree();
  f.t.run_until_idle();
  ui::AppWindow& w = *f.window;

  // This renderer lives through the whole test, so its image builds up from partial draws. The
  // whole lambda makes a new one each time and has nothing older to rely on.
  auto kept = ui::Renderer::create({.width = 800, .height = 500});
  ASSERT_TRUE(kept) << kept.error().message();
  ui::Scene scene;
  auto draw_due = [&] {
    return (*kept)->draw(scene, [&](ui::Scene& s) { w.draw_due(s, (*kept)->mono_atlas(), (*kept)->color_atlas()); });
  };
  auto whole = [&] {
    auto r = ui::Renderer::create({.width = 800, .height = 500});
    EXPECT_TRUE(r) << r.error().message();
    ui::Scene s;
    EXPECT_TRUE((*r)->draw(s, [&](ui::Scene& sc) { w.draw(sc, (*r)->mono_atlas(), (*r)->color_atlas()); }));
    return *(*r)->read_back();
  };
  // Counts differing bytes of the pixel data, not pixels, over the length both images share.
  auto differ = [](const ui::Image& a, const ui::Image& b) {
    size_t n = 0;
    for (size_t i = 0; i < a.rgba.size() && i < b.rgba.size(); i++) n += a.rgba[i] != b.rgba[i];
    return n;
  };
  // Sets the phase directly, so the test does not depend on the blink's timer.
  auto set_phase = [&](bool off) {
    f.view->update(f.t.app, [&](TerminalView& v, Vx&) { v.cursor_blink_off = off; });
  };
  set_phase(false);
  w.refresh();
  w.begin_frame();
  ASSERT_TRUE(draw_due());
  // The reference image with the cursor drawn, against which both phases are compared below.
  auto shown = (*kept)->read_back();
  ASSERT_TRUE(shown);

  for (bool off : {true, false, true}) {
    SCOPED_TRACE(off ? "without the cursor" : "with the cursor");
    // Taken anew in each round, because the whole draw at the end of a round moves the counters
    // too.
    const std::uint64_t frames = w.frames(), painted = w.painted();
    set_phase(off);
    w.animate();
    ASSERT_TRUE(w.frame_due());
    w.begin_frame();
    ASSERT_TRUE(draw_due());
    EXPECT_EQ(w.frames(), frames + 1);
    // A frame was drawn, yet nothing was painted again: the blink reuses the last paint.
    EXPECT_EQ(w.painted(), painted);
    auto drawn = (*kept)->last_frame();
    EXPECT_FALSE(drawn.full);
    EXPECT_GT(drawn.pixels, 0);
    // At most 4096 pixels of the window's 400000, which leaves room for a cell and its edges but
    // not for a row.
    EXPECT_LE(drawn.pixels, 4 * 32 * 32);
    auto got = (*kept)->read_back();
    ASSERT_TRUE(got);
    // A whole frame of the same phase: built, laid out and painted anew.
    EXPECT_EQ(differ(*got, whole()), 0u);
    if (off) EXPECT_GT(differ(*got, *shown), 0u) << "the cursor did not go";
    else EXPECT_EQ(differ(*got, *shown), 0u);
    // Brings the kept renderer back to a full, current picture, so that the next round again
    // measures the blink alone.
    w.refresh();
    w.begin_frame();
    ASSERT_TRUE(draw_due()) << "the whole draw above built the window: it paints again";
  }
}

TEST(LocalShellView, EchoesAndTheBlinkRepaintTheGridWithoutBuildingTheView) {
  desk_test::TempDir tmp("term-repaint");
  const fs::path script = tmp.path() / "echo";
  // It echoes one key and ends at the next.
  std::ofstream(script) << "#!/bin/sh\nstty raw -echo\nprintf 'ready\\r\\n'\ndd bs=1 count=1 2>/dev/null\n"
                           "dd bs=1 count=1 of=/dev/null 2>/dev/null\n";
  fs::permissions(script, fs::perms::owner_all);
  ShellHarness f;
  f.start(script.string());
  f.window->on_focus(true);
  ASSERT_TRUE(f.wait([&] { return f.screen_has("ready"); })) << f.tree();
  f.t.run_until_idle();

  // The echo changes the grid alone: frames paint it, none builds the view.
  const std::uint64_t builds = f.window->builds(), frames = f.window->frames();
  f.key(key("q", "q"));
  ASSERT_TRUE(f.wait([&] { return f.screen_has("q"); }));
  f.t.run_until_idle();
  EXPECT_GT(f.window->frames(), frames);
  EXPECT_EQ(f.window->builds(), builds);
  // Nor does the cursor's blink, which does not even paint the grid: it
  // draws the last frame again with the cursor's colours alone.
  const std::uint64_t blinked = f.window->frames(), painted = f.window->painted();
  f.t.exec.advance(600ms);
  f.t.run_until_idle();
  EXPECT_TRUE(f.v().cursor_blink_off);
  EXPECT_GT(f.window->frames(), blinked);
  EXPECT_EQ(f.window->builds(), builds);
  EXPECT_EQ(f.window->painted(), painted);
  // What the view builds from the session, its status, still builds it.
  f.key(key("z", "z"));
  // The second key ends the script, and the status that follows has to be built into the view.
  ASSERT_TRUE(f.wait([&] { return f.window->find("terminal-status") != nullptr; })) << f.tree();
  EXPECT_GT(f.window->builds(), builds);
}

TEST(LocalShellView, KeysPasteAndDropReachTheShellAsBytes) {
  desk_test::TempDir tmp("term76-rec");
  const fs::path dir = tmp.path();
  const fs::path rec = dir / "bytes", script = dir / "recorder";
  // Raw mode keeps the line discipline from altering what arrives, such as turning CR into LF or
  // ctrl-c into a signal, so the file holds just what the view sent.
  std::ofstream(script) << "#!/bin/sh\nstty raw -echo\nprintf 'ready\\r\\n'\nexec cat > '" << rec.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  ShellHarness f;
  f.start(script.string());
  // The grid shows what the shell wrote before the view has heard of it:
  // the view's own news, the event, is what says it is live.
  ASSERT_TRUE(f.wait([&] { return f.screen_has("ready") && fs::exists(rec) && f.count("Connected") > 0; })) << f.tree();
  EXPECT_TRUE(std::holds_alternative<ss::Live>(f.v().status()));

  // The grid: cells as wide as "m" of the face, 19 px high, 6,4 inside the root.
  ASSERT_TRUE(f.v().cell_metrics);
  EXPECT_EQ(f.v().cell_metrics->cell_height, 19);
  auto root = f.window->bounds_of("terminal");
  ASSERT_TRUE(root);
  EXPECT_EQ(f.v().grid_origin.x, root->x + 6);
  EXPECT_EQ(f.v().grid_origin.y, root->y + 4);

  // Collects what each step should send, in order. The file is compared once at the end, so a
  // missing, extra or misplaced byte in any step shows there.
  std::string expected;
  auto press = [&](std::string_view stroke, std::string_view bytes) {
    f.key(key(stroke));
    expected += bytes;
  };
  press("up", "\x1b[A");
  // Switches on application cursor mode: "up" changes its form, while "shift-up" after it does
  // not.
  f.feed("\x1b[?1h");
  press("up", "\x1bOA");
  press("shift-up", "\x1b[1;2A");
  press("ctrl-alt-delete", "\x1b[3;7~");
  press("shift-enter", "\x1b\r");
  press("ctrl-alt-backspace", "\x08");
  press("alt-backspace", "\x1b\x7f");
  press("ctrl-[", "\x1b");
  press("ctrl-/", "\x1f");
  press("ctrl-space", std::string_view("\0", 1));
  press("f5", "\x1b[15~");
  press("ctrl-f5", "\x1b[15;5~");
  f.key(ui::KeyEvent{true, false, "é", 0, ui::mod_alt, ""});
  expected += "\x1b\xc3\xa9";
  press("tab", "\t");
  press("shift-tab", "\x1b[Z");
  press("ctrl-c", "\x03");
  // Keys without an encoding must add nothing, so they expect no bytes.
  press("ctrl-1", "");
  press("super-a", "");
  f.t.set_clipboard_text("a\r\nb\nc");
  f.key(key("ctrl-shift-v"));
  expected += "a\rb\rc";
  // Bracketed paste stays on from here, which is why the dropped paths below come wrapped in the
  // same markers as a paste.
  f.feed("\x1b[?2004h");
  f.t.set_clipboard_text("x\x1by");
  f.key(key("ctrl-shift-v"));
  expected += "\x1b[200~xy\x1b[201~";
  EXPECT_TRUE(f.t.drop_paths("terminal", {"/tmp/a b", "/tmp/it's"}));
  expected += "\x1b[200~'/tmp/a b' '/tmp/it'\\''s' \x1b[201~";
  // A name with a control character types nothing.
  EXPECT_TRUE(f.t.drop_paths("terminal", {"/tmp/x\ny"}));
  EXPECT_EQ(f.v().notice, "not dropped: a file name holds control characters");
  // A last plain key marks the end: its byte arrives after all the others.
  f.t.type("z");
  expected += "z";
  // Waiting for at least the expected size lets surplus bytes through to the comparison, which
  // then reports them.
  ASSERT_TRUE(f.wait([&] { return read_file(rec).size() >= expected.size(); }));
  f.wait([] { return false; }, 0s);
  EXPECT_EQ(hex(read_file(rec)), hex(expected));

  // Select all and copy; clearing the buffer keeps the cursor's line at the top.
  f.feed("\r\nfirst\r\nsecond\r\nlast");
  // Selecting all takes in the scrolled lines too, and the copied text joins rows with LF, though
  // they were fed with CR LF.
  f.key(key("ctrl-shift-a"));
  f.key(key("ctrl-shift-c"));
  EXPECT_NE(f.t.clipboard_text().find("ready"), std::string::npos);
  EXPECT_NE(f.t.clipboard_text().find("first\nsecond\nlast"), std::string::npos) << f.t.clipboard_text();
  f.key(key("ctrl-shift-l"));
  auto lines = screen_lines(f.v());
  EXPECT_EQ(lines[0], "last");
  EXPECT_TRUE(std::all_of(lines.begin() + 1, lines.end(), [](auto& l) { return l.empty(); }));
  f.v().term_session.shared->with_terminal([](term::Terminal& term, term::Processor&) {
    // The line with the cursor moved up to row 0 and the column stayed at 4, behind "last". The
    // scrollback is emptied as well.
    EXPECT_EQ(term.cursor().row, 0);
    EXPECT_EQ(term.cursor().col, 4);
    EXPECT_EQ(term.grid().history_size(), 0u);
  });
}

TEST(LocalShellView, ExitRestartFolderAndChildren) {
  desk_test::TempDir tmp("term76-sh");
  const fs::path dir = tmp.path();
  ShellHarness f;
  f.start("/bin/sh", dir.string());
  ASSERT_TRUE(f.wait([&] { return std::holds_alternative<ss::Live>(f.v().status()) && f.v().shell_pid() > 0; }));
  const pid_t pid = f.v().shell_pid();
  EXPECT_EQ(shell_folder(pid), dir.string());
  f.t.type("cd /tmp\r");
  // The shell changes folder in its own time, so the link under /proc is read until it shows the
  // new one.
  ASSERT_TRUE(f.wait([&] { return shell_folder(pid) == "/tmp"; }));

  f.t.type("exit 3\r");
  ASSERT_TRUE(f.wait([&] { return std::holds_alternative<ss::Ended>(f.v().status()); }));
  EXPECT_EQ(std::get<ss::Ended>(f.v().status()).message, "the shell exited (3)");
  EXPECT_EQ(f.v().shell_pid(), 0);  // reaped: never names another's folder
  EXPECT_TRUE(f.wait([&] { return f.window->find("retry") != nullptr; })) << f.tree();
  EXPECT_EQ(status_box_for(f.v().status(), true)->button, "Start again");
  // A shell that ends with a non-zero code keeps its pane, with the message and the button, and
  // sends no ShellExited event. The plain exit further down ends with 0, and that one does send
  // it.
  EXPECT_EQ(f.count("ShellExited"), 0u);
  ASSERT_TRUE(f.t.click("retry"));
  // The status alone could come before the pid is known, so both are awaited for the new shell.
  ASSERT_TRUE(f.wait([&] { return std::holds_alternative<ss::Live>(f.v().status()) && f.v().shell_pid() > 0; }));
  EXPECT_TRUE(f.wait([&] { return f.window->find("retry") == nullptr; }));
  f.t.type("exit\r");
  ASSERT_TRUE(f.wait([&] { return f.count("ShellExited") == 1; }));
}

TEST(LocalShellView, AFailedLinkShowsItsNoticeFiveSecondsUnlessANewerOneCame) {
  ShellHarness f;
  f.start("/bin/sh");
  auto act = [&](auto fn) { f.view->update(f.t.app, [&](TerminalView& v, Vx& vx) { fn(v, vx); }); };
  act([](TerminalView& v, Vx& vx) { show_open_failure(v, "~/x.md: no such file", vx); });
  EXPECT_EQ(f.v().notice, "not opened: ~/x.md: no such file");
  // One millisecond short of the five seconds the notice still stands; the next one removes it.
  f.t.exec.advance(4999ms);
  EXPECT_TRUE(f.v().notice);
  f.t.exec.advance(1ms);
  EXPECT_FALSE(f.v().notice);

  act([](TerminalView& v, Vx& vx) { show_open_failure(v, "a", vx); });
  // "a" is due to go at 5000 ms and "b", shown at 2000 ms, at 7000 ms. After the 3000 ms below the
  // clock is at 5000, so the first timer fires and must leave "b" alone; 2000 ms later "b" goes by
  // its own.
  f.t.exec.advance(2000ms);
  act([](TerminalView& v, Vx& vx) { flash_notice(v, "b", vx); });
  f.t.exec.advance(3000ms);
  EXPECT_EQ(f.v().notice, "b");
  // The older text's expiry leaves a newer notice alone.
  act([](TerminalView& v, Vx& vx) { clear_notice_if_same(v, "not opened: a", vx); });
  EXPECT_EQ(f.v().notice, "b");
  f.t.exec.advance(2000ms);
  EXPECT_FALSE(f.v().notice);
}
