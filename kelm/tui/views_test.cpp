// The sessions, windows, panes and agents views: rows from snapshots made in
// memory, keys against a stand-in agent that logs what it is asked to do.

#include "kelm/tui/views.hpp"

#include <gtest/gtest.h>

#include "kelm/base/format.hpp"
#include "kelm/tui/snapfix_test.hpp"
#include "kelm/tui/standin_test.hpp"
#include "kelm/tui/viewnames.hpp"

namespace kelm::tui {
namespace {

// Whole seconds, the unit in which a session's Created is kept.
int64_t secondsAgo(int64_t s) { return unix_millis() / 1000 - s; }

// The shared fixture: session "work" has two windows and three panes, and "misc" has nothing but
// its session record. Pane %1 runs make and has no agent, which gives the tests a pane row without
// agent cells and a pane without a target.
void machineOfWork(Snap& s) {
  // Three and a half hours lie half an hour from either edge of "3h", so the expected age does not
  // depend on how long the test takes.
  s.sessions = {sessionOf("work", 2, 1, secondsAgo(3 * 3600 + 1800), "1", "", 2),
                sessionOf("misc", 1, 0, 0, "0", "", 0)};
  s.windows["work"] = {{0, "@1", "build", true, 2, "make", "me/app"}, {1, "@2", "edit", false, 1, "vim", ""}};
  s.panes["work"] = {{0, "@1", "build", 0, "%1", true, "make"},
                     {0, "@1", "build", 1, "%2", false, "codex"},
                     {1, "@2", "edit", 0, "%3", true, "claude"}};
  // These counts feed the sessions view's STATE column. They are separate from the panes below, so
  // changing one does not change the other.
  s.agents.sessions = {{"work", "waiting", 0, 1, 0, 0, 1, 0}};
  auto codex = agentAt("%2", "work", 0, "codex", "idle");
  auto claude = agentAt("%3", "work", 1, "claude", "waiting");
  claude.windowName = "edit";
  claude.source = "report";
  claude.subagentsRunning = 2;
  claude.title = "fix the parser";
  // The name "reviewer" is shown in place of the role "worker", and done adds the tick.
  claude.orch = orchOf("r-00000001", "worker", "%9", "reviewer");
  claude.orch->done = true;
  s.agents.panes = {codex, claude};
}

// "misc" has no agents and no creation time, so its AGENTS, STATE and AGE cells must be blank
// rather than zero.
TEST(SessionsView, RowsMarkTheSharedSessionAndLeaveNoAgentsBlank) {
  SnapApp a;
  machineOfWork(*a.s);
  a.show(makeView("sessions"));
  auto rows = a.rows();
  ASSERT_EQ(ids(rows), (std::vector<std::string>{"work", "misc"}));
  EXPECT_EQ(joined(rows[0]), "work *|2|2|1 waiting, 1 idle|1|3h|1");
  EXPECT_EQ(rows[0].color, fg(214));
  EXPECT_EQ(joined(rows[1]), "misc|1|||0||0");
  EXPECT_EQ(rows[1].color, fg(51));
}

TEST(WindowsView, TheMostUrgentAgentStandsForItsWindow) {
  SnapApp a;
  machineOfWork(*a.s);
  // The first case puts the waiting agent second, so rank and not order must decide. The second is
  // a tie, which the first pane wins. The third has an agent at the same window index in another
  // session, which must leave the window without one.
  struct Case {
    std::vector<AgentPane> panes;
    std::string agent;
    int color;
  } cases[] = {
      {{agentAt("%1", "work", 0, "codex", "idle"), agentAt("%2", "work", 0, "claude", "waiting")}, "claude|waiting", 214},
      {{agentAt("%1", "work", 0, "codex", "working"), agentAt("%2", "work", 0, "claude", "working")},
       "codex|working",
       116},
      {{agentAt("%1", "other", 0, "codex", "error")}, "|", 51},
  };
  for (const auto& c : cases) {
    // Replaces the agent panes alone; the windows stay those of the fixture, so the row ids are
    // the same in each case.
    a.s->agents.panes = c.panes;
    a.show(std::make_shared<WindowsView>("work"));
    auto rows = a.rows();
    ASSERT_EQ(ids(rows), (std::vector<std::string>{"@1", "@2"}));
    EXPECT_EQ(rows[0].cells[1], "build *");
    EXPECT_EQ(rows[0].cells[4] + "|" + rows[0].cells[5], c.agent);
    EXPECT_EQ(rows[0].color, fg(c.color)) << c.agent;
    EXPECT_EQ(rows[0].cells[8], "me/app");
  }
}

TEST(PanesView, AWindowsPanesWithTheirAgents) {
  SnapApp a;
  machineOfWork(*a.s);
  a.show(std::make_shared<PanesView>("work", "@2", "edit"));
  EXPECT_EQ(a.app.topPage().v->scope(), "work:edit");
  auto rows = a.rows();
  ASSERT_EQ(ids(rows), std::vector<std::string>{"%3"});
  // The empty cell between "waiting" and "reviewer ✓" is TURN.
  EXPECT_EQ(joined(rows[0]), "%3|1 edit|claude|claude|waiting||reviewer ✓|fix the parser");
  a.show(makeView("sessions"));
  // Opened with p from the sessions view, the panes view has no window filter, so the scope is the
  // session alone and the panes of both windows appear.
  a.keys({"p"});
  EXPECT_EQ(a.app.topPage().v->scope(), "work");
  rows = a.rows();
  ASSERT_EQ(ids(rows), (std::vector<std::string>{"%1", "%2", "%3"}));
  EXPECT_EQ(joined(rows[0]), "%1|0 build|make");
  EXPECT_EQ(rows[0].color, fg(51));
  // PaneTargeter is a second base beside View, so it takes a dynamic_cast to get from one to the
  // other.
  auto* t = dynamic_cast<const PaneTargeter*>(a.app.topPage().v.get());
  ASSERT_TRUE(t);
  // No agent runs in %1, so there is nothing to target.
  EXPECT_FALSE(t->paneTarget(a.app, rows[0]));
  auto target = t->paneTarget(a.app, rows[2]);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->label(), "reviewer claude %3 (this machine, work:1)");
  EXPECT_TRUE(target->worker());
}

// The panes enter the snapshot as %2, %3, %7, %8, %9. The waiting %3 moves to the front and %9
// overtakes the idle ones, while %2 stays ahead of %8 because both are idle and the sort is
// stable.
TEST(AgentsView, UrgentFirstInTheAgentsOrder) {
  SnapApp a;
  machineOfWork(*a.s);
  a.s->agents.panes.push_back(agentAt("%7", "misc", 0, "pi", "working"));
  a.s->agents.panes.push_back(agentAt("%8", "misc", 0, "opencode", "idle"));
  a.s->agents.panes.push_back(agentAt("%9", "misc", 0, "claude", "delegated"));
  a.s->agents.panes.back().orch = orchOf("r-00000001", "coordinator", "");
  a.show(makeView("agents"));
  auto rows = a.rows();
  ASSERT_EQ(ids(rows), (std::vector<std::string>{"%3", "%7", "%9", "%2", "%8"}));
  EXPECT_EQ(joined(rows[0]), "%3|work|1 edit|claude|waiting (reported)||2|reviewer ✓|fix the parser");
  EXPECT_EQ(rows[2].cells[7], "coordinator r-00000001");
  EXPECT_EQ(rows[2].color, fg(213));
}

// The agent's answers are logged with their bodies; each write ends in one
// flash message.
std::unique_ptr<SnapApp> servedApp(StandIn& agent) {
  agent.quiet();
  auto a = std::make_unique<SnapApp>(agent.port());
  machineOfWork(*a->s);
  return a;
}

TEST(SessionsView, MakeAndKillAskTheAgent) {
  StandIn agent;
  auto a = servedApp(agent);
  agent.set("/api/sessions", {{"ok", true}, {"name", "new-one"}});
  a->show(makeView("sessions"));
  a->keys({"n"});
  EXPECT_EQ(a->app.mode, modePrompt);
  EXPECT_EQ(a->app.label, "New session name");
  a->keys({" ", "enter"});  // a blank name makes nothing
  a->keys({"n"});
  a->type("new-one");
  a->keys({"enter"});
  ASSERT_TRUE(a->settle());
  EXPECT_EQ(a->app.flash, "made session new-one");
  EXPECT_FALSE(a->app.bad);
  // The first count takes any POST to this path and so shows that the blank name sent none; the
  // second pins the body.
  EXPECT_EQ(agent.count("POST /api/sessions"), 1);
  EXPECT_EQ(agent.count(R"(POST /api/sessions {"name":"new-one"})"), 1);

  a->select("misc");
  a->keys({"ctrl-d"});
  EXPECT_EQ(a->app.mode, modeConfirm);
  EXPECT_EQ(a->app.label, "Kill session misc and everything running in it?");
  // While the question is open, n answers it and does not reach the view's own "n" for a new
  // session.
  a->keys({"n"});
  EXPECT_EQ(a->app.flash, "cancelled");
  EXPECT_EQ(agent.count("DELETE"), 0);

  // A snapshot that moves the rows between question and answer: the kill
  // still goes to the session that was asked about.
  a->keys({"ctrl-d"});
  // A copy is changed and swapped in, so the app gets a new snapshot object and the old one keeps
  // its order. After the swap "work" stands where "misc" stood.
  auto moved = std::make_shared<Snap>(*a->s);
  std::swap(moved->sessions[0], moved->sessions[1]);
  a->app.snap = moved;
  agent.set("/api/sessions/misc", {{"ok", true}});
  a->keys({"y"});
  ASSERT_TRUE(a->settle());
  EXPECT_EQ(a->app.flash, "killed session misc");
  EXPECT_EQ(agent.count("DELETE /api/sessions/misc"), 1);
  // Exactly one DELETE in all: the cancelled question sent nothing, and the moved row did not draw
  // a second one.
  EXPECT_EQ(agent.count("DELETE"), 1);

  // A refused write must show the error text of the answer instead of the success message, and set
  // bad.
  agent.set("/api/sessions/work", {{"error", "no such session"}}, 404);
  a->select("work");
  // A capital Y confirms as well.
  a->keys({"ctrl-d", "Y"});
  ASSERT_TRUE(a->settle());
  EXPECT_EQ(a->app.flash, "no such session");
  EXPECT_TRUE(a->app.bad);
}

TEST(SessionsView, NamesAreEscapedAsOnePathSegment) {
  StandIn agent;
  auto a = servedApp(agent);
  // A space, a slash and a question mark would each break or split the path if sent raw.
  a->s->sessions = {sessionOf("a b/c?", 1, 0, 0, "0", "", 0)};
  // The answer is registered under the unescaped path, while the log is checked for the escaped
  // one.
  agent.set("/api/sessions/a b/c?", {{"ok", true}});
  a->show(makeView("sessions"));
  a->keys({"ctrl-d", "y"});
  ASSERT_TRUE(a->settle());
  EXPECT_EQ(agent.count("DELETE /api/sessions/a%20b%2Fc%3F"), 1) << ::testing::PrintToString(agent.log());
}

TEST(WindowsView, OpenCloseAndDescend) {
  StandIn agent;
  auto a = servedApp(agent);
  // One answer serves both the POST that opens a window and the DELETE that closes it.
  agent.set("/api/windows", {{"ok", true}});
  a->show(makeView("sessions"));
  a->keys({"enter"});
  ASSERT_EQ(a->app.topPage().v->title(), "Windows");
  EXPECT_EQ(a->app.topPage().v->scope(), "work");
  // A blank answer must reach the agent as an empty string, and "  codex " must arrive trimmed.
  struct Case {
    std::string typed, agent;
  } cases[] = {{"", ""}, {"  codex ", "codex"}};
  for (const auto& c : cases) {
    a->keys({"n"});
    EXPECT_EQ(a->app.label, "New window: agent (blank for a shell, or claude, codex, opencode, pi)");
    a->type(c.typed);
    a->keys({"enter"});
    ASSERT_TRUE(a->settle());
    EXPECT_EQ(a->app.flash, "opened a window in work");
    EXPECT_EQ(agent.count(R"(POST /api/windows {"session":"work","agent":")" + c.agent + "\"}"), 1) << c.typed;
  }
  a->keys({"ctrl-d"});
  EXPECT_EQ(a->app.label, "Close window build * in work?");
  a->keys({"y"});
  ASSERT_TRUE(a->settle());
  EXPECT_EQ(a->app.flash, "closed build *");
  // The window goes by its id, not by the "build *" of the question.
  EXPECT_EQ(agent.count("DELETE /api/windows?session=work&window=%401"), 1);

  a->keys({"enter"});
  EXPECT_EQ(a->app.topPage().v->title(), "Panes");
  // The scope carries the shown name with its star, while the rows are filtered by the id "@1",
  // which leaves out %3.
  EXPECT_EQ(a->app.topPage().v->scope(), "work:build *");
  EXPECT_EQ(ids(a->rows()), (std::vector<std::string>{"%1", "%2"}));
}

TEST(PanesView, OutputAndAttachGoToTheRowsPane) {
  StandIn agent;
  auto a = servedApp(agent);
  agent.set("/api/panes/history", {{"text", "line one\nline two\n"}});
  agent.set("/api/action", {{"ok", true}});
  a->show(makeView("agents"));
  a->select("%2");
  a->keys({"enter"});
  ASSERT_TRUE(a->app.topPage().pg);
  EXPECT_EQ(a->app.topPage().pg->title, "Output");
  EXPECT_EQ(a->app.topPage().pg->scope, "work %2");
  ASSERT_TRUE(a->settle());
  // The newline at the end of the text must not add an empty third line.
  EXPECT_EQ(a->app.topPage().pg->lines, (std::vector<std::string>{"line one", "line two"}));
  // The pane id itself starts with a percent sign, so "%2" becomes "%252" in the query.
  EXPECT_EQ(agent.count("GET /api/panes/history?lines=2000&session=work&pane=%252"), 1);
  a->keys({"esc"});
  a->keys({"a"});
  // In a JSON body the id stands as it is, with no escaping.
  EXPECT_EQ(agent.count(R"(POST /api/action {"action":"select-pane","session":"work","target":"%2"})"), 1);

  // An agent gone from the snapshot takes no key.
  a->s->agents.panes.clear();
  // Built by hand to play a row drawn before the agent left; the view has to look the pane up and
  // refuse.
  Row gone = makeRow("%2", {"%2"}, "");
  EXPECT_FALSE(a->app.topPage().v->key(a->app, "enter", &gone));
}

}  // namespace
}  // namespace kelm::tui
