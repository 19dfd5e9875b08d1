/*
 * Runs the zellij backend against a shell script that logs its arguments and answers from files in
 * a temporary folder. A test first lays down those files, then calls the backend, then compares
 * the logged command lines with the ones it expects. Reading the log also empties it, so the
 * checks depend on the order in which it is read. Tests of the written configuration run in child
 * processes because its path is settled once per process. The last test picks the backend through
 * Resolve and changes environment variables on the way.
 */
#include "kelm/mux/zellij.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "kelm/base/files.hpp"
#include "kelm/testkit/tmux.hpp"

namespace {

using namespace kelm;
using namespace kelm::mux;
namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// zellij's command line as far as the backend uses it. Every call's arguments
// go to calls (fields ended by \037, calls by \036). A command aimed at a
// session needs the session in the file sessions; its output is the file
// <command>-<session> (or nothing), and a file fail-<command> makes it fail.
constexpr const char* kFakeZellij = R"(#!/bin/sh
d=$FAKE_ZELLIJ
rec=$(printf '%s\037' "$@")
printf '%s\036' "$rec" >> "$d/calls"
if [ "$1" = --config ]; then shift 2; fi
case $1 in
  --version) echo "zellij 0.41.2"; exit 0;;
  list-sessions)
    [ -e "$d/fail-list-sessions" ] && exit 1
    if [ ! -s "$d/sessions" ]; then echo "No active zellij sessions found." >&2; exit 1; fi
    cat "$d/sessions"; exit 0;;
  kill-session|delete-session)
    grep -qx -- "$2" "$d/sessions" 2>/dev/null && exit 0
    echo "No session named \"$2\" found." >&2; exit 1;;
  -s)
    s=$2
    [ "$3" = action ] || exit 2
    shift 3
    if ! grep -qx -- "$s" "$d/sessions" 2>/dev/null; then echo "There is no active session!" >&2; exit 1; fi
    [ -e "$d/fail-$1" ] && exit 1
    [ -e "$d/$1-$s" ] && cat "$d/$1-$s"
    exit 0;;
esac
echo "error: unexpected arguments" >&2
exit 2
)";

// Each test gets a folder of its own holding the script, its answers and its log. The script finds
// the folder through FAKE_ZELLIJ, which the programs run by the backend inherit.
class ZellijFake : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testkit::tempDir("kelm-zellij");
    ASSERT_FALSE(dir.empty());
    bin = dir + "/zellij";
    // The temporary stream closes at the end of this statement; the script has to be complete and
    // no longer open for writing before it is run.
    std::ofstream(bin) << kFakeZellij;
    ::chmod(bin.c_str(), 0755);
    ::setenv("FAKE_ZELLIJ", dir.c_str(), 1);
    z = std::make_unique<Zellij>(bin, "");
  }
  void TearDown() override { fs::remove_all(dir); }

  void file(const std::string& name, const std::string& text) { std::ofstream(dir + "/" + name) << text; }
  // The calls made since the last look, each as its argument list.
  std::vector<Args> calls() {
    std::ifstream in(dir + "/calls");
    std::stringstream all;
    all << in.rdbuf();
    // Removing the log is what makes the next look start empty; a missing log reads as no calls.
    fs::remove(dir + "/calls");
    std::vector<Args> out;
    std::string text = all.str();
    std::size_t start = 0;
    // The separators end a field or record and do not stand between them, so empty arguments
    // survive: the call rename-tab "" is read back as two fields, the second one empty.
    for (std::size_t end; (end = text.find('\036', start)) != std::string::npos; start = end + 1) {
      Args a;
      std::string rec = text.substr(start, end - start);
      for (std::size_t f = 0, g; (g = rec.find('\037', f)) != std::string::npos; f = g + 1)
        a.push_back(rec.substr(f, g - f));
      out.push_back(std::move(a));
    }
    return out;
  }
  std::vector<Args> actions(const std::string& session, std::vector<Args> commands) {
    for (auto& c : commands) c.insert(c.begin(), {"-s", session, "action"});
    return commands;
  }

  std::string dir, bin;
  std::unique_ptr<Zellij> z;
  Ctx ctx;
};

TEST_F(ZellijFake, SimpleAnswers) {
  EXPECT_EQ(z->ID(), "zellij");
  EXPECT_EQ(z->Label(), "zellij");
  EXPECT_EQ(z->Command(), bin);
  EXPECT_TRUE(z->Persistent());
  EXPECT_FALSE(z->IndependentClientSize());
  EXPECT_TRUE(z->Available());
  EXPECT_FALSE(Zellij(dir + "/missing", "").Available());
  auto actions = z->Actions();
  ASSERT_EQ(actions.size(), 15u);
  EXPECT_EQ(actions.front(), "next-window");
  EXPECT_EQ(actions.back(), "detach");
  for (auto a : {"zoom-pane", "select-pane", "unzoom"})
    EXPECT_EQ(std::find(actions.begin(), actions.end(), a), actions.end()) << a;
  EXPECT_EQ(z->AttachArgs("work", "ab12"), (Args{"attach", "-c", "work"}));
  EXPECT_EQ(Zellij(bin, "/rt/zellij.kdl").AttachArgs("work", ""),
            (Args{"--config", "/rt/zellij.kdl", "attach", "-c", "work"}));
  EXPECT_EQ(Version(ctx, *z), "0.41.2");
  // Closer is the one capability expected here; giving the backend another of those asked for
  // means changing these lines.
  Multiplexer& m = *z;
  EXPECT_NE(as<Closer>(m), nullptr);
  EXPECT_EQ(as<PaneLister>(m), nullptr);
  EXPECT_EQ(as<PaneTargeter>(m), nullptr);
  EXPECT_EQ(as<WindowMaker>(m), nullptr);
  EXPECT_EQ(as<Viewer>(m), nullptr);
}

TEST_F(ZellijFake, ListSessionsAsksEverySession) {
  EXPECT_TRUE(z->ListSessions(ctx).empty()) << "no sessions: zellij fails, the list is empty";
  // The blank line at the end must not become a session.
  file("sessions", "work\nplay\n\n");
  // No such file exists for play, so the script prints nothing there and succeeds, which is why
  // play has 0 windows below.
  file("query-tab-names-work", "Tab #1\nlogs\n\n");
  file("list-clients-work", "CLIENT_ID ZELLIJ_PANE_ID RUNNING_COMMAND\n1 terminal_0 bash\n2 terminal_1 vim\n");
  file("current-tab-info-work", "id: 1\nName:   logs  \nposition: 1\n");
  file("list-clients-play", "CLIENT_ID ZELLIJ_PANE_ID RUNNING_COMMAND\n");
  // No line here has a "name:" label, so the first line, trimmed, is taken as the tab's name.
  file("current-tab-info-play", "  Tab #3  \nmore\n");
  // Throws away the log of the first ListSessions, which would add one to the count below.
  calls();
  auto list = z->ListSessions(ctx);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, "work");
  EXPECT_EQ(list[0].Windows, 2);
  EXPECT_EQ(list[0].Attached, 2);
  EXPECT_EQ(list[0].CurrentWindow, "logs");
  EXPECT_EQ(list[1].Name, "play");
  EXPECT_EQ(list[1].Windows, 0);
  EXPECT_EQ(list[1].Attached, 0) << "a header alone is no client";
  EXPECT_EQ(list[1].CurrentWindow, "Tab #3");
  // Two sessions make 1 + 3 * 2 = 7 calls. Only their number is checked, as the sessions are asked
  // in parallel and the log has no fixed order.
  EXPECT_EQ(calls().size(), 7u) << "1 + 3 per session";

  EXPECT_TRUE(z->HasSession(ctx, "play"));
  EXPECT_FALSE(z->HasSession(ctx, "pla"));
  EXPECT_FALSE(z->HasSession(ctx, "Work"));
}

TEST_F(ZellijFake, Tabs) {
  EXPECT_TRUE(internal::parseTabs("TAB_ID POSITION NAME\n").empty());
  // The rows mix padding, leading spaces and tabs, which parsing has to level out; the last two
  // lines do not start with two numbers and are skipped.
  auto tabs = internal::parseTabs("TAB_ID POSITION NAME\n7 0 logs   \n  3\t1\tmy tab\nnot a row\n9 x y\n");
  ASSERT_EQ(tabs.size(), 2u);
  EXPECT_EQ(tabs[0].ID, "7");
  EXPECT_EQ(tabs[0].Index, 1);
  EXPECT_EQ(tabs[0].Name, "logs");
  EXPECT_EQ(tabs[1].Index, 2);
  EXPECT_EQ(tabs[1].Name, "my tab");
  EXPECT_TRUE(internal::parseTabs("7 0 first line is the header\n").empty());

  file("sessions", "work\n");
  file("list-tabs-work", "TAB_ID POSITION NAME\n0 0 Tab #1\n4 1 build\n");
  auto ws = z->ListWindows(ctx, "work", "ab12");
  ASSERT_EQ(ws.size(), 2u);
  EXPECT_EQ(ws[1].ID, "4");
  // A session missing from the sessions file makes the script fail, and a failed listing is an
  // empty one.
  EXPECT_TRUE(z->ListWindows(ctx, "gone", "").empty());
  EXPECT_EQ(calls(), (std::vector<Args>{{"-s", "work", "action", "list-tabs"}, {"-s", "gone", "action", "list-tabs"}}));
}

TEST_F(ZellijFake, RunMapsActionsToCommands) {
  file("sessions", "work\n");
  struct Case {
    std::string action, arg;
    Args command;  // after -s work action; empty: nothing runs
  } cases[] = {
      {"next-window", "", {"go-to-next-tab"}},
      {"prev-window", "", {"go-to-previous-tab"}},
      {"new-window", "", {"new-tab"}},
      {"close-window", "", {"close-tab"}},
      {"goto-window", "3.7", {"go-to-tab", "3"}},
      {"rename-window", "my tab", {"rename-tab", "my tab"}},
      {"rename-window", "-x", {"rename-tab", "--", "-x"}},
      {"next-pane", "", {"focus-next-pane"}},
      {"zoom", "", {"toggle-fullscreen"}},
      {"split-right", "", {"new-pane", "-d", "right"}},
      {"split-down", "", {"new-pane", "-d", "down"}},
      {"close-pane", "", {"close-pane"}},
      {"scroll-end", "", {"scroll-to-bottom"}},
      {"detach", "", {"detach"}},
      {"zoom-pane", "1", {}},
      {"select-pane", "1", {}},
      {"unzoom", "", {}},
      {"prev-pane", "", {}},
  };
  // Reading the log in each round leaves it empty for the next, so a case sees its own calls
  // alone. Cases without a command must succeed and still run nothing.
  for (const auto& c : cases) {
    auto r = z->Run(ctx, "work", c.action, c.arg, "ab12");
    EXPECT_TRUE(r) << c.action;
    auto got = calls();
    if (c.command.empty())
      EXPECT_TRUE(got.empty()) << c.action;
    else
      EXPECT_EQ(got, actions("work", {c.command})) << c.action;
  }
  // From here on new-pane and scroll-to-bottom fail, the first to be reported, the second to be
  // ignored.
  file("fail-new-pane", "");
  file("fail-scroll-to-bottom", "");
  auto r = z->Run(ctx, "work", "split-down", "", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "zellij new-pane on work failed");
  EXPECT_TRUE(z->Run(ctx, "work", "scroll-end", "", "")) << "scroll failures are ignored";
  auto gone = z->Run(ctx, "gone", "goto-window", "2", "");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "zellij go-to-tab on gone failed");
}

TEST_F(ZellijFake, ScrollInPagesHalfPagesAndLines) {
  file("sessions", "work\n");
  ASSERT_TRUE(z->Run(ctx, "work", "scroll-up", "40", ""));
  EXPECT_EQ(calls(), actions("work", {{"page-scroll-up"},
                                      {"page-scroll-up"},
                                      {"half-page-scroll-up"},
                                      {"scroll-up"},
                                      {"scroll-up"},
                                      {"scroll-up"}}));
  ASSERT_TRUE(z->Run(ctx, "work", "scroll-down", "3", ""));
  EXPECT_EQ(calls(), actions("work", {{"scroll-down"}, {"scroll-down"}, {"scroll-down"}}));
  // Zero, no number, a negative number and one all come out as a single line, the least a scroll
  // moves.
  for (auto arg : {"0", "", "-4", "1"}) {
    ASSERT_TRUE(z->Run(ctx, "work", "scroll-up", arg, ""));
    EXPECT_EQ(calls(), actions("work", {{"scroll-up"}})) << arg;
  }
  // Failing steps do not fail the scroll; 15 lines are exactly one page.
  file("fail-page-scroll-down", "");
  EXPECT_TRUE(z->Run(ctx, "work", "scroll-down", "15", ""));
  EXPECT_EQ(calls(), actions("work", {{"page-scroll-down"}}));

  EXPECT_EQ(internal::scrollSteps("up", 22), (Args{"page-scroll-up", "half-page-scroll-up"}));
  // 10000 is 666 * 15 + 10, and the 10 left are a half page of 7 and three lines.
  auto huge = internal::scrollSteps("down", 9000000000000000000LL);
  EXPECT_EQ(huge.size(), 666u + 1u + 3u) << "capped at 10000 lines";
}

TEST_F(ZellijFake, SessionsAreMadeByAttachingAndEndedWithBothCommands) {
  EXPECT_TRUE(z->CreateSession(ctx, "work"));
  auto bad = z->CreateSession(ctx, "my work");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid session name: my work");
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(z->KillSession(ctx, "nosuch")) << "a session that does not exist is no error";
  EXPECT_EQ(calls(), (std::vector<Args>{{"kill-session", "nosuch"}, {"delete-session", "nosuch"}}));
  EXPECT_EQ(z->KillSession(ctx, "a:b").error().message(), "invalid session name: a:b");
  EXPECT_TRUE(calls().empty());
}

TEST_F(ZellijFake, ClosingTabs) {
  file("sessions", "work\n");
  file("list-tabs-work", "TAB_ID POSITION NAME\n0 0 Tab #1\n4 1 build\n");
  // "@4" carries the number of an open tab and must still be refused, since only bare digits are
  // tab ids.
  for (auto [session, window] : std::vector<std::pair<std::string, std::string>>{
           {"work", "@3"}, {"work", "@4"}, {"work", "x"}, {"bad name", "4"}, {"work", ""}}) {
    auto r = z->KillWindow(ctx, session, window);
    ASSERT_FALSE(r) << window;
    EXPECT_TRUE(r.error().is(ErrNoSuchWindow())) << window;
  }
  EXPECT_TRUE(calls().empty()) << "nothing asked for a bad window";
  // A well-formed id that is not open is found out by listing, so this one does run a command; the
  // log is emptied before the next check.
  auto missing = z->KillWindow(ctx, "work", "7");
  EXPECT_TRUE(!missing && missing.error().is(ErrNoSuchWindow()));
  calls();
  ASSERT_TRUE(z->KillWindow(ctx, "work", "4"));
  EXPECT_EQ(calls(), actions("work", {{"list-tabs"}, {"close-tab-by-id", "4"}}));
  file("fail-close-tab-by-id", "");
  EXPECT_EQ(z->KillWindow(ctx, "work", "4").error().message(), "this zellij cannot close a tab by id");

  auto panes = z->Panes(ctx, "work");
  ASSERT_TRUE(panes);
  EXPECT_FALSE(panes->processes);
  ASSERT_EQ(panes->panes.size(), 2u);
  EXPECT_EQ(panes->panes[1].Window, "4");
  EXPECT_EQ(panes->panes[1].WindowIndex, 2);
  EXPECT_EQ(panes->panes[1].WindowName, "build");
  EXPECT_EQ(panes->panes[1].ID, "");
  auto preview = Preview("work", panes->panes, panes->processes);
  ASSERT_EQ(preview.Windows.size(), 2u);
  // The entries stand for tabs and carry no pane ID, so the preview shows the tab with 0 panes.
  EXPECT_EQ(preview.Windows[0].Panes, 0);
  // The first name is valid but unknown to the script; the second is refused before anything runs.
  EXPECT_FALSE(z->Panes(ctx, "gone"));
  EXPECT_FALSE(z->Panes(ctx, "bad name"));
}

// The configuration is written once per process: each check runs in a child
// process of its own, started afresh (not forked from this one, where an
// earlier test may have written it already). The child runs the test again
// up to its check, folder and all, and removes its own folder.
void inChild(const std::string& dir, const std::function<bool()>& check) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool ok = check();
        fs::remove_all(dir);
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ZellijConfig, WrittenIntoTheHomeOnce) {
  // Each child starts this test anew and makes its own folder here, so d differs between the
  // children and the parent, and the parent removes its own at the end.
  std::string d = testkit::tempDir("kelm-zhome");
  inChild(d, [&] {
    ::setenv("VARLITH_HOME", (d + "/home").c_str(), 1);
    ::unsetenv("VARLITH_ZELLIJ_CONFIG");
    ::unsetenv("VARLITH_ZELLIJ_BIN");
    auto a = NewZellij();
    // With the file deleted, a second write would bring it back, so its absence below shows that
    // the path was reused without writing.
    fs::remove(d + "/home/zellij.kdl");
    auto b = NewZellij();
    return a->Command() == "zellij" && a->Config() == d + "/home/zellij.kdl" && b->Config() == a->Config() &&
           !fs::exists(b->Config()) &&  // not written again
           a->AttachArgs("work", "") == Args{"--config", a->Config(), "attach", "-c", "work"};
  });
  inChild(d, [&] {
    ::setenv("VARLITH_HOME", (d + "/home2").c_str(), 1);
    ::unsetenv("VARLITH_ZELLIJ_CONFIG");
    auto z = NewZellij();
    auto text = read_file(z->Config());
    struct stat st {
    }, dst{};
    ::stat(z->Config().c_str(), &st);
    ::stat((d + "/home2").c_str(), &dst);
    return text && text->find("show_startup_tips false\nshow_release_notes false\n") != std::string::npos &&
           text->starts_with("//") && (st.st_mode & 0777) == 0644 && (dst.st_mode & 0777) == 0755;
  });
  inChild(d, [&] {
    ::setenv("VARLITH_HOME", (d + "/home3").c_str(), 1);
    ::setenv("VARLITH_ZELLIJ_CONFIG", "/rt/zellij.kdl", 1);
    ::setenv("VARLITH_ZELLIJ_BIN", "/rt/zellij", 1);
    auto z = NewZellij();
    return z->Config() == "/rt/zellij.kdl" && z->Command() == "/rt/zellij" && !fs::exists(d + "/home3");
  });
  // A plain file where a folder is needed makes creating the home fail. The child passes this line
  // too, so its own folder holds the file as well.
  std::ofstream(d + "/file") << "x";
  inChild(d, [&] {
    ::setenv("VARLITH_HOME", (d + "/file/home").c_str(), 1);
    ::unsetenv("VARLITH_ZELLIJ_CONFIG");
    auto z = NewZellij();
    return z->Config().empty() && z->AttachArgs("work", "") == Args{"attach", "-c", "work"};
  });
  fs::remove_all(d);
}

TEST_F(ZellijFake, ResolveTakesZellijWhenAskedOrWhenTmuxIsMissing) {
  std::string home = dir + "/home";
  ::setenv("VARLITH_HOME", home.c_str(), 1);
  ::setenv("VARLITH_ZELLIJ_BIN", bin.c_str(), 1);
  auto asked = Resolve(ctx, "zellij", "/bin/sh");
  ASSERT_TRUE(asked) << asked.error().message();
  EXPECT_EQ((*asked)->ID(), "zellij");
  EXPECT_NE(as<Zellij>(**asked), nullptr);

  // The empty PATH folder hides tmux, while zellij is still found through the full path in
  // VARLITH_ZELLIJ_BIN.
  std::string empty = dir + "/empty";
  fs::create_directories(empty);
  std::string path = std::getenv("PATH");
  ::setenv("PATH", empty.c_str(), 1);
  ::unsetenv("VARLITH_TMUX_BIN");
  auto automatic = Resolve(ctx, "auto", "/bin/sh");
  ::setenv("PATH", path.c_str(), 1);
  // PATH is already restored at this point, since a failed ASSERT leaves the test at once.
  ASSERT_TRUE(automatic);
  EXPECT_EQ((*automatic)->ID(), "zellij");

  ::setenv("VARLITH_ZELLIJ_BIN", (dir + "/missing").c_str(), 1);
  // Zellij asked for by name gives an error when it is missing, and not another backend.
  auto none = Resolve(ctx, "zellij", "/bin/sh");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "zellij is not installed");
  ::unsetenv("VARLITH_ZELLIJ_BIN");
  ::unsetenv("VARLITH_HOME");
}

}  // namespace
