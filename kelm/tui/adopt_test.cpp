// The orchestration view's run trees, the parent list, and adopt and release
// from the views that yield pane targets, against a stand-in agent.

#include "kelm/tui/adopt.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "kelm/tui/snapfix_test.hpp"
#include "kelm/tui/standin_test.hpp"
#include "kelm/tui/viewnames.hpp"
#include "kelm/tui/views.hpp"

namespace kelm::tui {
namespace {

// A claude pane in window 1 of session work, which the views print as work:1, with a membership in
// the given run.
AgentPane member(std::string id, std::string run, std::string role, std::string parent, std::string state,
                 std::string name = "") {
  auto p = agentAt(std::move(id), "work", 1, "claude", std::move(state));
  p.orch = orchOf(std::move(run), std::move(role), std::move(parent), std::move(name));
  return p;
}

// Two runs listed out of order: r-b's coordinator lists itself under a
// parent, r-a holds a worker whose parent is in another run.
void twoRuns(Snap& s) {
  // The tests reach these by index: 2 is %7, 3 is %8 and 5 is %12, the one agent outside a run. A
  // new pane belongs at the end.
  s.agents.panes = {
      member("%5", "r-b", "coordinator", "%1", "delegated"),
      member("%6", "r-b", "worker", "%5", "working", "api"),
      member("%7", "r-b", "worker", "%6", "idle", "tests"),
      member("%8", "r-b", "worker", "%5", "idle", "docs"),
      member("%2", "r-a", "worker", "%5", "working", "stray"),
      agentAt("%12", "work", 2, "codex", "idle"),
  };
  s.agents.panes[3].orch->done = true;
  s.agents.panes[3].orch->summary = "wrote the guide";
  // The row must show the summary instead of this title, as the %8 row's last cell checks.
  s.agents.panes[3].title = "title";
  s.agents.panes[2].orch->brief = "write the tests";
}

TEST(OrchView, RunsAreTreesOfTheirMembers) {
  SnapApp a;
  twoRuns(*a.s);
  a.show(makeView("orch"));
  auto rows = a.rows();
  // Runs come out by name, not in snapshot order. %2 stays in r-a although its parent %5 is in
  // r-b, and %5 heads its tree because %1 is not among the panes.
  ASSERT_EQ(ids(rows), (std::vector<std::string>{"run:r-a", "%2", "run:r-b", "%5", "%6", "%7", "%8"}));
  EXPECT_EQ(joined(rows[0]), "▾ r-a|||1 working|||1 panes");
  EXPECT_EQ(rows[0].color, fg(213));
  EXPECT_EQ(rows[1].cells[0], " └─ ● stray");
  EXPECT_EQ(rows[1].parent, "run:r-a");
  // Of the four panes in r-b just %6 counts as working: %5 is delegated, %7 and %8 are idle.
  EXPECT_EQ(joined(rows[2]), "▾ r-b|||1 working|||4 panes");
  EXPECT_EQ(rows[3].cells[0], " └─ ▾ coordinator");
  // The open marker is there because %7 hangs under %6; a member without children gets a dot, as
  // %7 does.
  EXPECT_EQ(rows[4].cells[0], "    ├─ ▾ api");
  EXPECT_EQ(rows[4].parent, "%5");
  EXPECT_EQ(rows[5].cells[0], "    │  └─ ● tests");
  EXPECT_EQ(rows[5].cells[6], "write the tests");
  EXPECT_EQ(joined(rows[6]), "    └─ ● docs ✓|%8|claude|idle||work:1|wrote the guide");
  EXPECT_EQ(rows[6].color, fg(245));  // done and idle
  EXPECT_EQ(rows[4].color, fg(116));

  // Index 3 is %8, drawn as row 6. The done mark alone must not dim a pane that is working.
  a.s->agents.panes[3].state = "working";  // done, but at work again
  EXPECT_EQ(a.rows()[6].color, fg(116));

  a.select("run:r-a");
  // Folding r-a hides %2, leaving six rows; enter on the same row opens it again, back to seven.
  a.keys({"left"});
  EXPECT_EQ(ids(a.rows()), (std::vector<std::string>{"run:r-a", "run:r-b", "%5", "%6", "%7", "%8"}));
  a.keys({"enter"});
  EXPECT_EQ(a.rows().size(), 7u);
  a.select("%6");
  // The first h folds %6 and hides %7. The second finds it folded already and moves the selection
  // to the parent row.
  a.keys({"h"});
  EXPECT_EQ(ids(a.rows()), (std::vector<std::string>{"run:r-a", "%2", "run:r-b", "%5", "%6", "%8"}));
  EXPECT_EQ(a.rows()[4].cells[0], "    ├─ ▸ api");
  a.keys({"h"});  // closed: up to its parent
  EXPECT_EQ(a.app.topPage().sel, "%5");
}

TEST(OrchView, StopAsksWithTheOrchestrationText) {
  SnapApp a;
  twoRuns(*a.s);
  a.show(makeView("orch"));
  a.select("%6");
  a.keys({"ctrl-d"});
  EXPECT_EQ(a.app.label, "Stop worker api (%6) and close its pane?");
  a.keys({"n"});
  // %12 has no membership, so its name is empty and the question shows two spaces after "worker".
  a.s->agents.panes[5].orch.reset();
  Row free = makeRow("%12", {}, "");
  EXPECT_TRUE(a.app.topPage().v->key(a.app, "ctrl-d", &free));
  EXPECT_EQ(a.app.label, "Stop worker  (%12) and close its pane?");
  a.keys({"n"});
  // Rows built by hand reach the view's key method directly. It answers false for ctrl-d on a run
  // row and for a pane id the snapshot lacks, which tells the caller the key was not used.
  Row run = makeRow("run:r-a", {}, "");
  run.kids = run.open = true;
  EXPECT_FALSE(a.app.topPage().v->key(a.app, "ctrl-d", &run));
  Row gone = makeRow("%99", {}, "");
  EXPECT_FALSE(a.app.topPage().v->key(a.app, "enter", &gone));
}

TEST(ParentView, CoordinatorsFirstAndNeverTheChild) {
  SnapApp a;
  twoRuns(*a.s);
  a.s->agents.panes.push_back(agentAt("%13", "misc", 0, "pi", "idle"));
  a.s->agents.panes.back().title = "free one";
  a.show(makeView("agents"));
  a.select("%12");
  a.keys({"o"});
  ASSERT_EQ(a.app.topPage().v->title(), "Adopt %12 under");
  auto rows = a.rows();
  // %5 leads as coordinator, the other run members follow with r-b's before r-a's, and the free
  // agent %13 comes last. %12 is left out, being the child.
  EXPECT_EQ(ids(rows), (std::vector<std::string>{"%5", "%6", "%7", "%8", "%2", "%13"}));
  EXPECT_EQ(joined(rows[0]), "|%5|claude|coordinator · r-b|work:1|delegated");
  EXPECT_EQ(joined(rows[5]), "free one|%13|pi||misc:0|idle");
}

// A refusal is a failure flash and nothing else: the stack stays at one page, so no parent list
// was opened.
TEST(Adopt, WorkersAndFreeAgentsAreRefusedWithTheirReason) {
  SnapApp a;
  twoRuns(*a.s);
  a.show(makeView("agents"));
  a.select("%6");
  a.keys({"o"});
  EXPECT_EQ(a.app.flash, "%6 already works for %5 (run r-b): R lets it go first");
  EXPECT_TRUE(a.app.bad);
  EXPECT_EQ(a.app.stack.size(), 1u);
  a.select("%12");
  a.keys({"R"});
  EXPECT_EQ(a.app.flash, "%12 is no one's worker");
  EXPECT_TRUE(a.app.bad);
  // Called directly with no target, the case a row without a pane produces.
  adoptKey(a.app, std::nullopt);
  EXPECT_EQ(a.app.flash, "no coding agent here to adopt");
  releaseKey(a.app, std::nullopt);
  EXPECT_EQ(a.app.flash, "no coding agent here");
  // Run rows have no target; views without targets leave o to themselves.
  a.show(makeView("orch"));
  // The cursor starts on the run row r-a, whose target is empty, so o ends in the same refusal.
  a.keys({"o"});
  EXPECT_EQ(a.app.flash, "no coding agent here to adopt");
  a.show(makeView("sessions"));
  // Cleared first, or the message from the orchestration view would still be there to compare.
  a.app.flash.clear();
  a.keys({"o"});
  EXPECT_EQ(a.app.flash, "");
}

// Holds TMUX_PANE for one test. The destructor runs even when an ASSERT returns early, so the
// value does not leak into the next test.
struct TmuxPane {
  TmuxPane() { ::setenv("TMUX_PANE", "%40", 1); }
  ~TmuxPane() { ::unsetenv("TMUX_PANE"); }
};

TEST(Adopt, RoleThenYesPostsTheAdoption) {
  TmuxPane here;
  StandIn agent;
  agent.quiet();
  agent.set("/api/orch/adopt", {{"ok", true}});
  // A typed role is trimmed, so " review " is asked about and posted as "review". An empty role
  // drops "as" from the question and posts an empty about.
  struct Case {
    std::string role, question, about;
  } cases[] = {
      {" review ", "adopt  codex %12 (this machine, work:2) under %3 as review?", "review"},
      {"", "adopt  codex %12 (this machine, work:2) under %3?", ""},
  };
  for (const auto& c : cases) {
    SnapApp a(agent.port());
    twoRuns(*a.s);
    // %3 is in no run, which shows that a free agent can be a parent too.
    a.s->agents.panes.push_back(agentAt("%3", "work", 0, "claude", "idle"));
    a.show(makeView("agents"));
    a.select("%12");
    a.keys({"o"});
    ASSERT_EQ(a.app.stack.size(), 2u);
    a.select("%3");
    a.keys({"enter"});
    EXPECT_EQ(a.app.mode, modePrompt);
    EXPECT_EQ(a.app.label, "Role of %12 (why it is brought in; empty for none)");
    a.type(c.role);
    a.keys({"enter"});
    EXPECT_EQ(a.app.mode, modeConfirm);
    EXPECT_EQ(a.app.label, c.question);
    a.keys({"y"});
    // The parent list closes on y, before the answer is awaited.
    EXPECT_EQ(a.app.stack.size(), 1u);
    ASSERT_TRUE(a.settle());
    EXPECT_EQ(a.app.flash, "%12 works for %3 now");
    EXPECT_FALSE(a.app.bad);
    // The whole body is compared, field order included. The log is shared by both cases, but their
    // about values differ, so each body is found once.
    EXPECT_EQ(agent.count(R"(POST /api/orch/adopt {"parent":"%3","child":"%12","about":")" + c.about +
                          R"(","by":"%40"})"),
              1)
        << ::testing::PrintToString(agent.log());
  }
  // Abandoned at the question: the list stays and nothing is posted.
  SnapApp a(agent.port());
  twoRuns(*a.s);
  a.show(makeView("agents"));
  a.select("%12");
  a.keys({"o"});
  a.select("%5");
  // Enter picks %5, the second enter submits an empty role, and n declines the question.
  a.keys({"enter", "enter", "n"});
  EXPECT_EQ(a.app.flash, "cancelled");
  EXPECT_EQ(a.app.stack.size(), 2u);
  // These two are the posts from the cases above; declining added none.
  EXPECT_EQ(agent.count("POST /api/orch/adopt"), 2);
}

TEST(Release, AsksWithTheLabelThenPosts) {
  TmuxPane here;
  StandIn agent;
  agent.quiet();
  // With a 403 the person sees the error text, not the reason code.
  agent.set("/api/orch/release", {{"error", "not yours"}, {"reason", "not-owner"}}, 403);
  SnapApp a(agent.port());
  twoRuns(*a.s);
  a.show(makeView("orch"));
  a.select("%6");
  a.keys({"R"});
  EXPECT_EQ(a.app.label, "let api claude %6 (this machine, work:1) go from %5 (run r-b)?");
  a.keys({"y"});
  ASSERT_TRUE(a.settle());
  EXPECT_EQ(a.app.flash, "not yours");
  EXPECT_TRUE(a.app.bad);
  agent.set("/api/orch/release", {{"ok", true}});
  // %6 is still selected and still a worker in the snapshot, so R asks again.
  a.keys({"R", "y"});
  ASSERT_TRUE(a.settle());
  EXPECT_EQ(a.app.flash, "%6 is no one's worker now");
  EXPECT_EQ(agent.count(R"(POST /api/orch/release {"pane":"%6","by":"%40"})"), 2);
}

}  // namespace
}  // namespace kelm::tui
