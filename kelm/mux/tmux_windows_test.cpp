#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "kelm/base/subprocess.hpp"
#include "kelm/mux/repo.hpp"
#include "kelm/mux/tmux.hpp"
#include "kelm/testkit/tmux.hpp"

namespace {

using namespace kelm;
using namespace kelm::mux;
using kelm::testkit::eventually;
using kelm::testkit::TmuxServer;
namespace fs = std::filesystem;

TEST(TmuxWindows, Num) {
  struct Case {
    std::string arg;
    long long want;
  } cases[] = {
      {"3", 3},     {"-4", -4},   {"+5", 5},        {"2.9", 2},    {"-2.9", -2}, {"5.7", 5},
      {"1e3", 1000}, {"12abc", 12}, {"-7x", -7},    {"abc", 0},    {"", 0},      {" 3", 0},
      {"inf", 0},   {"nan", 0},   {"1e300", 9223372036854775807LL}, {"99999999999999999999", 9223372036854775807LL},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::num(c.arg), c.want) << quote(c.arg);
}

TEST(TmuxWindows, Retarget) {
  using V = std::vector<std::string>;
  EXPECT_EQ(internal::retarget(V{"select-window", "-t", "=main__ab12:3"}, "=main__ab12", "=main"),
            (V{"select-window", "-t", "=main:3"}));
  EXPECT_EQ(internal::retarget(V{"x", "-s", "=main__ab12", "-t", "=other:", "-t"}, "=main__ab12", "=main"),
            (V{"x", "-s", "=main__ab12", "-t", "=other:", "-t"}));
  EXPECT_EQ(internal::retarget(V{"rename-window", "-t", "=v:", "--", "-t", "=v:"}, "=v", "=b"),
            (V{"rename-window", "-t", "=b:", "--", "-t", "=v:"}));
}

TEST(TmuxWindows, LiteralArgAndControl) {
  EXPECT_EQ(internal::literalArg("a;"), "a\\;");
  EXPECT_EQ(internal::literalArg("a\\;"), "a\\\\;");
  EXPECT_EQ(internal::literalArg(";x"), ";x");
  EXPECT_EQ(internal::unvis("a\\\\b\\177\\n\\"), std::string("a\\b\x7f\n\\"));
  std::vector<std::string> control{"a\tb", "a\nb", std::string("a\0b", 3), "a\x7f", "a\xc2\x85"};
  for (const auto& s : control) EXPECT_TRUE(internal::hasControl(s)) << quote(s);
  for (const auto& s : std::vector<std::string>{"", "a b", "héllo", "日本", "#{x}", "-x"})
    EXPECT_FALSE(internal::hasControl(s)) << quote(s);
}

TEST(TmuxWindows, ParseWindows) {
  auto ws = internal::parseWindows(
      "1|120|1|vim|%3|/dev/pts/3|yes|claude|@4|2|1|/home/u/src|edit | build|x\n"
      "\n"
      "2|80|0|bash|%5|/dev/pts/5||codex|@6|1|0|/tmp|\n"
      "junk\n");
  ASSERT_EQ(ws.size(), 3u);
  EXPECT_EQ(ws[0].Index, 1);
  EXPECT_EQ(ws[0].Width, 120);
  EXPECT_TRUE(ws[0].Active);
  EXPECT_EQ(ws[0].proc, "vim");
  EXPECT_EQ(ws[0].Pane, "%3");
  EXPECT_EQ(ws[0].Restored, "yes");
  EXPECT_EQ(ws[0].RestoredAgent, "claude");
  EXPECT_EQ(ws[0].ID, "@4");
  EXPECT_EQ(ws[0].Panes, 2);
  EXPECT_TRUE(ws[0].Zoomed);
  EXPECT_EQ(ws[0].path, "/home/u/src");
  EXPECT_EQ(ws[0].Name, "edit | build|x");
  EXPECT_EQ(ws[1].RestoredAgent, "");  // only read when Restored is set
  EXPECT_FALSE(ws[1].Zoomed);
  EXPECT_EQ(ws[2].Index, 0);
  EXPECT_EQ(ws[2].Name, "");
}

// A stand-in for a tmux that refuses what the test needs refused: it logs
// every call and fails on -c and on any client view.
class FakeTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testkit::tempDir("kelm-fake");
    bin = dir + "/tmux";
    std::ofstream(bin) << "#!/bin/sh\n"
                          "printf '%s\\n' \"$*\" >> \"$KELM_FAKE_LOG\"\n"
                          "[ -n \"$KELM_FAKE_FAIL_ALL\" ] && exit 1\n"
                          "for a in \"$@\"; do case \"$a\" in -c|*__*) exit 1;; esac; done\n"
                          "exit 0\n";
    ::chmod(bin.c_str(), 0755);
    ::setenv("KELM_FAKE_LOG", (dir + "/log").c_str(), 1);
    ::unsetenv("KELM_FAKE_FAIL_ALL");
  }
  void TearDown() override {
    ::unsetenv("KELM_FAKE_FAIL_ALL");
    fs::remove_all(dir);
  }
  std::vector<std::string> log() {
    std::ifstream in(dir + "/log");
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    fs::remove(dir + "/log");
    return out;
  }
  std::string dir, bin;
  Ctx ctx;
};

TEST_F(FakeTmux, NewWindowDropsTheFolderOnlyAfterRetargeting) {
  Tmux t(bin, "");
  ASSERT_TRUE(t.Run(ctx, "main", "new-window", "", "ab12"));
  EXPECT_EQ(log(), (std::vector<std::string>{"new-window -t =main__ab12: -c #{pane_current_path}",
                                             "new-window -t =main: -c #{pane_current_path}",
                                             "new-window -t =main__ab12:", "new-window -t =main:"}));
  ::setenv("KELM_FAKE_FAIL_ALL", "1", 1);
  auto r = t.Run(ctx, "main", "split-right", "", "ab12");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "tmux split-window on main__ab12: failed");
  EXPECT_EQ(log().size(), 4u);
}

TEST_F(FakeTmux, GotoWindowFallsBackToTheBase) {
  Tmux t(bin, "");
  ASSERT_TRUE(t.Run(ctx, "main", "goto-window", "3", "ab12"));
  EXPECT_EQ(log(), (std::vector<std::string>{"select-window -t =main__ab12:3", "select-window -t =main:3"}));
  ::setenv("KELM_FAKE_FAIL_ALL", "1", 1);
  auto r = t.Run(ctx, "main", "close-window", "", "ab12");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "tmux kill-window on main__ab12: failed");
  EXPECT_EQ(log(), (std::vector<std::string>{"kill-window -t =main__ab12:", "kill-window -t =main:"}));
}

TEST_F(FakeTmux, DetachNeverTouchesTheBase) {
  Tmux t(bin, "");
  auto r = t.Run(ctx, "main", "detach", "", "ab12");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "tmux detach-client on main__ab12: failed");
  EXPECT_EQ(log(), (std::vector<std::string>{"detach-client -s =main__ab12"}));
}

TEST_F(FakeTmux, PaneActionsToggleZoomOnlyOnAKnownAnswer) {
  // The stand-in answers every question with nothing: zoom state unknown.
  Tmux t(bin, "");
  ASSERT_TRUE(t.Run(ctx, "main", "unzoom", "", "ab12"));
  EXPECT_EQ(log(), (std::vector<std::string>{"display-message -p -t =main__ab12: #{window_zoomed_flag}"}));
  ASSERT_TRUE(t.Run(ctx, "main", "unzoom", "2", "ab12"));
  EXPECT_EQ(log(), (std::vector<std::string>{"display-message -p -t =main:2 #{window_zoomed_flag}"}));
  ASSERT_TRUE(t.Run(ctx, "main", "zoom-pane", "1", "ab12"));
  EXPECT_EQ(log(), (std::vector<std::string>{"select-pane -t =main__ab12:.1", "select-pane -t =main:.1",
                                             "display-message -p -t =main:.1 #{window_zoomed_flag}"}));
  ::setenv("KELM_FAKE_FAIL_ALL", "1", 1);
  ASSERT_TRUE(t.Run(ctx, "main", "zoom-pane", "1", "ab12"));  // no select worked: no question, no zoom
  EXPECT_EQ(log(), (std::vector<std::string>{"select-pane -t =main__ab12:.1", "select-pane -t =main:.1"}));
}

TEST_F(FakeTmux, RenameWindowNames) {
  Tmux t(bin, "");
  ::setenv("KELM_FAKE_FAIL_ALL", "1", 1);
  EXPECT_FALSE(t.Run(ctx, "main", "rename-window", "-x #{pane_id}", "ab12"));
  EXPECT_EQ(log(), (std::vector<std::string>{"rename-window -t =main__ab12: -- -x ##{pane_id}",
                                             "rename-window -t =main: -- -x ##{pane_id}"}));
  auto r = t.Run(ctx, "main", "rename-window", "a\tb", "ab12");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid window name: \"a\\tb\"");
  EXPECT_TRUE(log().empty());
  EXPECT_TRUE(t.Run(ctx, "main", "prev-pane", "", "ab12"));
  EXPECT_TRUE(log().empty());
}

class TmuxWindowsLive : public TmuxServer {
 protected:
  // main with windows 0..3, current 0, and the view of client ab12.
  void mainWithWindows() {
    newSession("main", {"-c", dir});
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(raw({"new-window", "-d", "-t", "=main:" + std::to_string(i)}));
    newView("main__ab12", "main");
  }
  long long activeIndex(const std::vector<WindowInfo>& ws) {
    for (const auto& w : ws)
      if (w.Active) return w.Index;
    return -1;
  }
};

TEST_F(TmuxWindowsLive, GotoWindowMovesTheClientsViewOnly) {
  mainWithWindows();
  ASSERT_TRUE(tmux->Run(ctx, "main", "goto-window", "3", "ab12"));
  EXPECT_EQ(value("=main__ab12:", "#{window_index}"), "3");
  EXPECT_EQ(value("=main:", "#{window_index}"), "0");
  EXPECT_EQ(activeIndex(tmux->ListWindows(ctx, "main", "ab12")), 3);
  EXPECT_EQ(activeIndex(tmux->ListWindows(ctx, "main", "zz99")), 0);  // no view: the session's own
  EXPECT_EQ(tmux->ListWindows(ctx, "main", "ab12").size(), 4u);

  // Without a view the base session moves.
  ASSERT_TRUE(tmux->Run(ctx, "main", "goto-window", "2.9", "cd34"));
  EXPECT_EQ(value("=main:", "#{window_index}"), "2");
  EXPECT_EQ(value("=main__ab12:", "#{window_index}"), "3");

  ASSERT_TRUE(tmux->Run(ctx, "main", "next-window", "", "ab12"));
  EXPECT_EQ(value("=main__ab12:", "#{window_index}"), "0");
  ASSERT_TRUE(tmux->Run(ctx, "main", "prev-window", "", "ab12"));
  EXPECT_EQ(value("=main__ab12:", "#{window_index}"), "3");
  auto r = tmux->Run(ctx, "main", "goto-window", "9", "ab12");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "tmux select-window on main__ab12: failed");
}

TEST_F(TmuxWindowsLive, ActionsNeverReachASessionThatOnlyStartsWithTheName) {
  newSession("mainframe");
  ASSERT_TRUE(raw({"new-window", "-d", "-t", "=mainframe:1"}));
  auto r = tmux->Run(ctx, "main", "goto-window", "1", "ab12");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "tmux select-window on main__ab12: failed");
  EXPECT_EQ(value("=mainframe:", "#{window_index}"), "0");
  EXPECT_TRUE(tmux->ListWindows(ctx, "main", "ab12").empty());
}

TEST_F(TmuxWindowsLive, RenameWindowKeepsNamesAsTyped) {
  mainWithWindows();
  std::string marker = dir + "/ran";
  std::vector<std::string> typed{"#{session_name}", "-lead",   "a b  c",
                                 "x|y",             "héllo ##", "50% #(touch " + marker + ")"};
  for (const auto& name : typed) {
    ASSERT_TRUE(tmux->Run(ctx, "main", "rename-window", name, "ab12")) << name;
    auto ws = tmux->ListWindows(ctx, "main", "ab12");
    ASSERT_EQ(ws.size(), 4u);
    EXPECT_EQ(ws[0].Name, name);
  }
  auto r = tmux->Run(ctx, "main", "rename-window", "bad\x1b[31m", "ab12");
  ASSERT_FALSE(r);
  EXPECT_EQ(tmux->ListWindows(ctx, "main", "ab12")[0].Name, typed.back());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(TmuxWindowsLive, NewWindowAndSplitsInTheClientsView) {
  std::string work = dir + "/work";
  fs::create_directories(work);
  newSession("main", {"-c", work});
  newView("main__ab12", "main");
  ASSERT_TRUE(tmux->Run(ctx, "main", "new-window", "", "ab12"));
  auto ws = tmux->ListWindows(ctx, "main", "ab12");
  ASSERT_EQ(ws.size(), 2u);
  EXPECT_EQ(activeIndex(ws), 1);
  EXPECT_EQ(value("=main:", "#{window_index}"), "0");
  EXPECT_TRUE(eventually([&] { return tmux->ListWindows(ctx, "main", "ab12")[1].path == work; }));

  ASSERT_TRUE(tmux->Run(ctx, "main", "split-right", "", "ab12"));
  ASSERT_TRUE(tmux->Run(ctx, "main", "split-down", "", "ab12"));
  EXPECT_EQ(tmux->ListWindows(ctx, "main", "ab12")[1].Panes, 3);
  ASSERT_TRUE(tmux->Run(ctx, "main", "close-pane", "", "ab12"));
  EXPECT_EQ(tmux->ListWindows(ctx, "main", "ab12")[1].Panes, 2);
  ASSERT_TRUE(tmux->Run(ctx, "main", "zoom", "", "ab12"));
  EXPECT_TRUE(tmux->ListWindows(ctx, "main", "ab12")[1].Zoomed);
  ASSERT_TRUE(tmux->Run(ctx, "main", "close-window", "", "ab12"));
  EXPECT_EQ(tmux->ListWindows(ctx, "main", "ab12").size(), 1u);
}

TEST_F(TmuxWindowsLive, WindowInAGitCheckoutCarriesItsRepository) {
  internal::resetRepoCaches();
  std::string repo = dir + "/checkout";
  fs::create_directories(repo + "/src");
  RunOptions o;
  o.dir = repo;
  o.argv = {"git", "init", "-q"};
  ASSERT_TRUE(kelm::run(o)->ok());
  o.argv = {"git", "remote", "add", "origin", "git@github.com:Owner/Repo.git"};
  ASSERT_TRUE(kelm::run(o)->ok());
  newSession("main", {"-c", repo + "/src"});
  newSession("plain", {"-c", dir});
  auto ws = tmux->ListWindows(ctx, "main", "");
  ASSERT_EQ(ws.size(), 1u);
  EXPECT_EQ(ws[0].Repo, "Owner/Repo");
  EXPECT_EQ(ws[0].Forge, (Forge{"github", "github.com", "Owner/Repo"}));
  EXPECT_EQ(Json(ws[0])["repo"], "Owner/Repo");
  EXPECT_EQ(Json(ws[0])["forge"]["kind"], "github");
  EXPECT_EQ(ws[0].ID, value("=main:", "#{window_id}"));
  EXPECT_EQ(ws[0].Width, 80);
  EXPECT_EQ(ws[0].Panes, 1);
  auto plain = tmux->ListWindows(ctx, "plain", "");
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].Repo, "");
  EXPECT_FALSE(plain[0].Forge);
  EXPECT_FALSE(Json(plain[0]).contains("forge"));
}

TEST_F(TmuxWindowsLive, ScrollingThroughHistory) {
  newSession("main", {"seq 1 400; exec sleep 600"});
  newView("main__ab12", "main");
  ASSERT_TRUE(eventually([&] { return std::atoi(value("=main:", "#{history_size}").c_str()) > 300; }));
  auto pos = [&] { return value("=main:", "#{scroll_position}"); };
  auto inMode = [&] { return value("=main:", "#{pane_in_mode}"); };

  ASSERT_TRUE(tmux->Run(ctx, "main", "scroll-up", "5.7", "ab12"));
  EXPECT_EQ(inMode(), "1");
  EXPECT_EQ(pos(), "5");
  ASSERT_TRUE(tmux->Run(ctx, "main", "scroll-up", "0", "ab12"));
  EXPECT_EQ(pos(), "6");
  ASSERT_TRUE(tmux->Run(ctx, "main", "scroll-down", "2", "ab12"));
  EXPECT_EQ(pos(), "4");
  // Past the newest line: back to the live screen.
  ASSERT_TRUE(tmux->Run(ctx, "main", "scroll-down", "10", "ab12"));
  EXPECT_EQ(inMode(), "0");
  // At the bottom already: nothing to send, still live.
  ASSERT_TRUE(tmux->Run(ctx, "main", "scroll-down", "3", "ab12"));
  EXPECT_EQ(inMode(), "0");
  ASSERT_TRUE(tmux->Run(ctx, "main", "scroll-up", "30", "ab12"));
  EXPECT_EQ(pos(), "30");
  ASSERT_TRUE(tmux->Run(ctx, "main", "scroll-end", "", "ab12"));
  EXPECT_EQ(inMode(), "0");
}

TEST_F(TmuxWindowsLive, PaneSelectionAndZoom) {
  newSession("main");
  ASSERT_TRUE(raw({"split-window", "-t", "=main:"}));
  newView("main__ab12", "main");
  auto pane = [&] { return value("=main:", "#{pane_index}"); };
  auto zoomed = [&] { return value("=main:", "#{window_zoomed_flag}"); };

  ASSERT_TRUE(tmux->Run(ctx, "main", "select-pane", "0", "ab12"));
  EXPECT_EQ(pane(), "0");
  ASSERT_TRUE(tmux->Run(ctx, "main", "next-pane", "", "ab12"));
  EXPECT_EQ(pane(), "1");
  ASSERT_TRUE(tmux->Run(ctx, "main", "zoom-pane", "0", "ab12"));
  EXPECT_EQ(pane(), "0");
  EXPECT_EQ(zoomed(), "1");
  ASSERT_TRUE(tmux->Run(ctx, "main", "zoom-pane", "0", "ab12"));  // already zoomed: stays so
  EXPECT_EQ(zoomed(), "1");
  ASSERT_TRUE(tmux->Run(ctx, "main", "unzoom", "", "ab12"));
  EXPECT_EQ(zoomed(), "0");
  ASSERT_TRUE(tmux->Run(ctx, "main", "unzoom", "", "ab12"));  // not zoomed: nothing to undo
  EXPECT_EQ(zoomed(), "0");
  ASSERT_TRUE(tmux->Run(ctx, "main", "zoom-pane", "1", "ab12"));
  EXPECT_EQ(zoomed(), "1");
  ASSERT_TRUE(tmux->Run(ctx, "main", "unzoom", "0", "ab12"));  // by window index
  EXPECT_EQ(zoomed(), "0");
  ASSERT_TRUE(tmux->Run(ctx, "main", "select-pane", "7", "ab12"));  // no such pane: still no error
  EXPECT_EQ(pane(), "1");
  // Without a view, the base session's window.
  ASSERT_TRUE(tmux->Run(ctx, "main", "select-pane", "0", "zz99"));
  EXPECT_EQ(pane(), "0");
}

TEST_F(TmuxWindowsLive, DetachActsOnTheClientsViewOnly) {
  newSession("main");
  auto r = tmux->Run(ctx, "main", "detach", "", "ab12");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "tmux detach-client on main__ab12: failed");
  EXPECT_TRUE(tmux->HasSession(ctx, "main"));

  std::string self = tmux->Command() + " -L " + socket;
  newSession("person", {"env -u TMUX " + self + " attach-session -t =main"});
  newView("main__ab12", "main");
  newSession("phone", {"env -u TMUX " + self + " attach-session -t =main__ab12"});
  // Counted as the layer shows them: the agent's own control client, when
  // there is one, is not somebody attached.
  auto attached = [&](const std::string& name) -> int64_t {
    for (const auto& s : tmux->ListSessions(ctx))
      if (s.Name == name) return s.Attached;
    return -1;
  };
  ASSERT_TRUE(eventually([&] { return value("=main__ab12:", "#{session_attached}") == "1"; }));
  ASSERT_TRUE(eventually([&] { return attached("main") == 1; }));
  ASSERT_TRUE(tmux->Run(ctx, "main", "detach", "", "ab12"));
  EXPECT_TRUE(eventually([&] { return value("=main__ab12:", "#{session_attached}") == "0"; }));
  EXPECT_EQ(attached("main"), 1);
}

TEST_F(TmuxWindowsLive, DriverPrintsWhatTheLayerAnswers) {
  mainWithWindows();
  newSession("work");
  auto drive = [&](std::vector<std::string> args) {
    RunOptions o;
    o.argv = {KELM_MUXDRIVE, "-L", socket};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    auto r = kelm::run(o);
    EXPECT_TRUE(r);
    return *r;
  };
  auto s = drive({"sessions"});
  ASSERT_TRUE(s.ok()) << s.err;
  auto list = parse_json(s.out);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0]["name"], "main");
  EXPECT_EQ((*list)[0]["windows"], 4);
  EXPECT_EQ((*list)[1]["name"], "work");

  ASSERT_TRUE(drive({"action", "main", "goto-window", "2", "--client", "ab12"}).ok());
  auto w = drive({"--client", "ab12", "windows", "main"});
  auto ws = parse_json(w.out);
  ASSERT_TRUE(ws);
  EXPECT_EQ((*ws)[2]["active"], true);
  EXPECT_EQ((*ws)[0]["active"], false);
  auto bad = drive({"action", "nosuch", "goto-window", "2"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "tmux select-window on nosuch__anon: failed\n");
}

}  // namespace
