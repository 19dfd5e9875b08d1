/*
 * Checks the pane helpers, the close preview and the JSON form of the records with hand-made
 * values, so no multiplexer has to run. The JSON checks compare whole dumped strings, which pins
 * key order and omitted keys as well as values. Each test builds its own data and depends on no
 * other.
 */
#include "kelm/mux/capability.hpp"

#include <gtest/gtest.h>

#include "kelm/base/format.hpp"

namespace {

using namespace kelm;
using namespace kelm::mux;

TEST(Capability, ErrorsCompareByIdentity) {
  // These are copies, so the checks below also show that an Error keeps its identity when copied.
  Error pane = ErrNoSuchPane(), window = ErrNoSuchWindow();
  EXPECT_EQ(pane.message(), "no such pane");
  EXPECT_EQ(window.message(), "no such window");
  EXPECT_TRUE(pane.is(ErrNoSuchPane()));
  EXPECT_FALSE(pane.is(ErrNoSuchWindow()));
  // Equal text is not enough: this error has the same message but its own identity.
  EXPECT_FALSE(Error("no such pane").is(ErrNoSuchPane()));
  // Wrapping adds context and must keep the cause findable.
  EXPECT_TRUE(Error::wrap("closing", window).is(ErrNoSuchWindow()));
}

TEST(Capability, IsShell) {
  // Blank input counts as a shell, and .exe does too, since nothing is left once the suffix is
  // cut.
  for (auto c : {"", "   ", "-zsh", "/usr/bin/fish", "C:\\Windows\\System32\\cmd.exe", "PWSH.EXE", ".exe", "bash",
                 "login", "mksh", "powershell", "nu"})
    EXPECT_TRUE(IsShell(c)) << quote(c);
  // The whole base name has to match, so bash5 is no shell although it begins with bash.
  for (auto c : {"claude", "node", "bash5", "env", "vim", "--zsh", "exe"}) EXPECT_FALSE(IsShell(c)) << quote(c);
}

TEST(Capability, PaneIDs) {
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(SplitPaneID("work:%3"), (P{"work", "%3"}));
  // The split is at the last colon, so the session half may itself hold one.
  EXPECT_EQ(SplitPaneID("a:b:%3"), (P{"a:b", "%3"}));
  EXPECT_EQ(SplitPaneID("%3"), (P{"", "%3"}));
  EXPECT_EQ(QualifyPane("", "%3"), "%3");
  EXPECT_EQ(QualifyPane("work", "1.0"), "1.0");
  EXPECT_EQ(QualifyPane("work", "%3"), "work:%3");
  EXPECT_EQ(PsmuxTarget("work:%3"), "work:.%3");
  EXPECT_EQ(PsmuxTarget(PsmuxTarget("work:%3")), "work:.%3");
  // Each of these must come back unchanged: already rewritten, without a session, window.pane, or
  // with a session part that ValidPaneID refuses.
  for (auto t : {"work:.%3", "%3", "1.0", "bad name:%3", "work.:%3", ":%3"}) EXPECT_EQ(PsmuxTarget(t), t) << t;

  for (auto id : {"%0", "%123456789", "work:%7", "a_b-C:%1"}) EXPECT_TRUE(ValidPaneID(id)) << id;
  // The number takes one to nine digits, so the bare "%" and the ten-digit id both fail; the
  // trailing newline shows that the match covers the whole input.
  for (auto id : {"", "%", "%1234567890", "7", "work:", "work:7", "wo rk:%1", "%1\n", "-t"})
    EXPECT_FALSE(ValidPaneID(id)) << quote(id);
  for (auto t : {"%3", "work:%3", "1.0", "123456.654321"}) EXPECT_TRUE(ValidPaneTarget(t)) << t;
  // Both halves are required and hold at most six digits: 123456.654321 passes above, 1234567.0
  // fails here.
  for (auto t : {"1.", ".0", "1.0.0", "1234567.0", "1", "-1.0"}) EXPECT_FALSE(ValidPaneTarget(t)) << t;
}

TEST(Capability, PaneAgentsFillsAgentsAndStates) {
  std::vector<PaneRow> rows(3);
  // The first row starts with the plain program's icon and command, so the checks can tell that
  // the agent's values replaced them.
  rows[0].ID = "%1", rows[0].proc = "node", rows[0].Icon = "nodedotjs", rows[0].Command = "node";
  rows[1].ID = "%2", rows[1].proc = "bash";
  rows[2].ID = "%3", rows[2].proc = "vim", rows[2].Icon = "vim", rows[2].Command = "vim", rows[2].State = "old";
  auto agentOf = [](const std::string& p) { return p == "%1" ? std::string("claude") : std::string(); };
  auto stateOf = [](const std::string& p) { return p == "%1" ? std::string("busy") : std::string(); };
  PaneAgents(rows, agentOf, stateOf);
  EXPECT_EQ(rows[0].Agent, "claude");
  EXPECT_EQ(rows[0].State, "busy");
  // Only the change is checked, which leaves resolveAgent free to choose the icon's name.
  EXPECT_NE(rows[0].Icon, "nodedotjs");
  EXPECT_FALSE(rows[0].Command.empty());
  EXPECT_EQ(rows[2].Icon, "vim");
  EXPECT_EQ(rows[2].State, "");  // the answer is taken even when empty
  auto copy = rows;
  // With both functions empty the rows must keep what the first call gave them.
  PaneAgents(rows, nullptr, nullptr);
  EXPECT_EQ(rows[2].Command, copy[2].Command);
  EXPECT_EQ(rows[0].State, "busy");
}

TEST(Capability, PreviewCountsPanesAndRunningPrograms) {
  // The panes of @1 and @2 are interleaved on purpose: windows must be grouped by id and keep the
  // order in which they first appear.
  std::vector<PaneInfo> panes = {
      {"@1", 0, "shells", "%1", "", "", "bash", false}, {"@2", 1, "work", "%2", "vim", "vim", "vim", false},
      {"@1", 0, "shells", "%3", "", "", "true", true},  {"@2", 1, "work", "%4", "node", "nodedotjs", "node", false},
      {"@2", 1, "work", "%5", "", "", "zsh", false},
  };
  // %5 has a known agent but an empty command in the listing, so it must stay out of Running: @2
  // has three panes and two running programs.
  std::map<std::string, AgentState> states = {{"%4", {"claude", "busy"}}, {"%5", {"codex", "idle"}}};
  auto p = Preview("main", panes, true, states);
  EXPECT_EQ(p.Session, "main");
  ASSERT_EQ(p.Windows.size(), 2u);
  EXPECT_EQ(p.Windows[0].ID, "@1");
  EXPECT_EQ(p.Windows[0].Panes, 2);  // the dead pane counts, but does not run
  EXPECT_TRUE(p.Windows[0].Running.empty());
  ASSERT_EQ(p.Windows[1].Running.size(), 2u);  // the shell with a known agent is not running anything
  EXPECT_EQ(p.Windows[1].Running[0].Command, "vim");
  EXPECT_EQ(p.Windows[1].Running[1].Agent, "claude");
  EXPECT_EQ(p.Windows[1].Running[1].State, "busy");
  EXPECT_NE(p.Windows[1].Running[1].Icon, "nodedotjs");

  // zellij: tabs only, so windows without panes and processes false.
  auto z = Preview("main", {{"0", 1, "Tab #1", "", "", "", "", false}, {"4", 2, "logs", "", "", "", "", false}}, false);
  EXPECT_EQ(Json(z).dump(), R"({"session":"main","processes":false,"clients":0,"windows":[)"
                            R"({"id":"0","index":1,"name":"Tab #1","panes":0,"running":[]},)"
                            R"({"id":"4","index":2,"name":"logs","panes":0,"running":[]}]})");
  // A session without panes still gives an empty windows array, not a missing key.
  EXPECT_EQ(Json(Preview("x", {}, true)).dump(), R"({"session":"x","processes":true,"clients":0,"windows":[]})");
}

TEST(Capability, RecordsAsJson) {
  PaneRow r;
  r.Window = 1, r.WindowID = "@2", r.WindowName = "a|b", r.Index = 0, r.ID = "%3", r.Active = true, r.proc = "vim";
  // proc is set to vim here and must not show up; the empty command, icon, agent and state, the
  // unset geometry and the false zoomed are absent as well.
  EXPECT_EQ(Json(r).dump(), R"({"window":1,"windowId":"@2","windowName":"a|b","index":0,"id":"%3","active":true})");
  r.Command = "vim", r.Icon = "vim", r.Agent = "claude", r.State = "idle", r.Zoomed = true;
  // A pane at the right edge of its window: left 80 plus width 79 gives the window width of 159.
  r.Geometry = PaneGeometry{80, 0, 79, 48, 159, 48};
  EXPECT_EQ(Json(r).dump(),
            R"({"window":1,"windowId":"@2","windowName":"a|b","index":0,"id":"%3","active":true,"command":"vim",)"
            R"("icon":"vim","agent":"claude","state":"idle","geometry":{"left":80,"top":0,"width":79,"height":48,)"
            R"("windowWidth":159,"windowHeight":48},"zoomed":true})");
  EXPECT_EQ(Json(PaneLocation{"work", 2, "logs", 1, "%7"}).dump(),
            R"({"session":"work","window":2,"windowName":"logs","pane":1,"paneId":"%7"})");
  EXPECT_EQ(Json(PaneResult{"%7", 2, 1, false, false}).dump(), R"({"id":"%7","window":2,"pane":1,"zoomed":false})");
  // The unknown key appears only when true, while the empty id and the zeros are still written.
  EXPECT_EQ(Json(PaneResult{"", 0, 0, false, true}).dump(),
            R"({"id":"","window":0,"pane":0,"zoomed":false,"unknown":true})");
  // Unlike icon, agent and state, pane and command are written unconditionally.
  Running run{"%4", "Claude Code", "", "", ""};
  EXPECT_EQ(Json(run).dump(), R"({"pane":"%4","command":"Claude Code"})");

  PaneHistory h;
  h.Pane = "%5", h.Width = 80, h.Height = 24, h.Mouse = true, h.HistorySize = 120, h.CursorX = 3, h.CursorY = 4;
  h.Text = "$ ls\n";
  EXPECT_EQ(h.String(), "%5 80x24 alt=false mouse=true history=120");
  // The JSON carries the mode, the cursor and the text, which String leaves out.
  EXPECT_EQ(Json(h).dump(),
            R"({"pane":"%5","width":80,"height":24,"alt":false,"mouse":true,"inMode":false,"historySize":120,)"
            R"("cursorX":3,"cursorY":4,"text":"$ ls\n"})");
  // A default record keeps every key, so a reader of a history need not handle absent ones.
  EXPECT_EQ(Json(PaneHistory{}).dump(),
            R"({"pane":"","width":0,"height":0,"alt":false,"mouse":false,"inMode":false,"historySize":0,)"
            R"("cursorX":0,"cursorY":0,"text":""})");
}

}  // namespace
