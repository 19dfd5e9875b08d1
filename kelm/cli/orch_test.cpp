// The parts of the orchestration commands that judge without tmux or an
// agent: the pane listing, worker status, name matching and the outcome of a
// report.

#include <gtest/gtest.h>

#include "kelm/cli/orch.hpp"

namespace {

using namespace kelm;
using namespace kelm::cli;

std::string line(std::vector<std::string> f) {
  std::string s;
  for (std::size_t i = 0; i < f.size(); ++i) s += (i ? "\t" : "") + f[i];
  return s;
}

TEST(OrchPanes, ParsesTheSixteenFieldListing) {
  std::string listing =
      line({"%1", "r-00000001", "worker", "%0", "fix", "1", "3", "Fix it", "1700", "", "1", "tests", "answered", "99",
            "did a\\nthen b", "summary\twith a tab"}) +
      "\n" +
      // No run: skipped even with an in-run.
      line({"%2", "", "", "", "", "", "0", "", "", "r-00000002", "", "", "", "", "", ""}) + "\n" +
      // Fifteen fields: skipped.
      line({"%3", "r-1", "", "", "", "", "0", "", "", "", "", "", "", "", ""}) + "\n" +
      // A grouped view lists the pane again.
      line({"%1", "r-00000009", "", "", "", "", "0", "", "x", "", "", "", "", "", "", ""}) + "\n";
  auto panes = parseOrchPanes(listing);
  ASSERT_EQ(panes.size(), 1u);
  const OrchPane& p = panes[0];
  EXPECT_EQ(p.ID, "%1");
  EXPECT_EQ(p.Run, "r-00000001");
  EXPECT_EQ(p.Parent, "%0");
  EXPECT_EQ(p.Done, "1");
  EXPECT_EQ(p.Window, 3);
  EXPECT_EQ(p.Sent, 1700);
  EXPECT_TRUE(p.Adopted);
  EXPECT_EQ(p.BriefState, "answered");
  EXPECT_EQ(p.BriefAt, 99);
  EXPECT_EQ(p.Brief, "did a\nthen b");
  EXPECT_EQ(p.Summary, "summary\twith a tab");
}

AgentPane agent(std::string state, int64_t since = 0) {
  AgentPane a;
  a.id = "%1";
  a.state = std::move(state);
  a.since = since;
  return a;
}

TEST(OrchPanes, WorkerStatus) {
  const int64_t now = 1'000'000;
  OrchPane plain, done, sent;
  done.Done = "1";
  sent.Sent = now - 10'000;  // work sent 10 s ago
  struct Case {
    const OrchPane* pane;
    AgentPane agent;
    int64_t now;
    const char* want;
  } cases[] = {
      {nullptr, agent("working"), now, "exited"},
      {&done, agent("working"), now, "done"},
      {&done, AgentPane{}, now, "done"},
      {&plain, agent("waiting"), now, "waiting"},
      {&plain, agent("idle"), now, "idle"},
      {&plain, agent("error"), now, "idle"},
      // Idle since before the work just sent: it has not shown it yet.
      {&sent, agent("idle", now - 40'000), now, "working"},
      {&sent, agent("idle", now - 40'000), now + 120'000, "idle"},
      {&sent, agent("done", now - 5'000), now, "idle"},
      {&plain, agent("unknown"), now, "working"},
      {&plain, AgentPane{}, now, "exited"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(workerStatus(c.pane, c.agent, c.now), c.want) << c.agent.state << " " << (c.pane ? c.pane->Done : "-");
}

TEST(OrchIDs, NamesUnderThisPaneComeFirst) {
  std::vector<Candidate> cands = {
      {"%5", "fix-login", "", "%9", ""},   // elsewhere on the machine
      {"%6", "Fix-Login", "", "%7", ""},   // under %7, which is under %1
      {"%7", "lead", "", "%1", ""},
      {"laptop/%3", "reviewer", "laptop", "%1", ""},
  };
  auto mine = matchName("fix-login", "%1", cands);
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].id, "%6");
  EXPECT_EQ(matchName("FIX-LOGIN", "%4", cands).size(), 2u);
  EXPECT_TRUE(matchName("nobody", "%1", cands).empty());
  EXPECT_EQ(matchName("reviewer", "%2", cands).size(), 1u);
  auto bad = resolveWorkerID("fix login");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text,
            "\"fix login\" is not a worker id (id: %N, a name from kelm worker list, machine/%N, machine/name)");
  EXPECT_EQ(resolveWorkerID(" %15 ").value_or(""), "%15");
  EXPECT_EQ(ToJSON(Candidate{"%1", "a", "", "", "idle"}).dump(), R"({"id":"%1","name":"a","status":"idle"})");
}

TEST(OrchDone, Outcome) {
  struct Case {
    const char* value;
    bool given;
    const char* summary;
    const char* want;  // empty: refused
  } cases[] = {
      {"", false, "  Blocked: no creds", "failed"}, {"", false, "BLOCKED", "failed"},
      {"", false, "blocker removed", "succeeded"},  {"", false, "fixed it", "succeeded"},
      {"failed", true, "all good", "failed"},        {"succeeded", true, "blocked", "succeeded"},
      {"done", true, "x", ""},
  };
  for (const auto& c : cases) {
    auto r = doneOutcome(c.value, c.given, c.summary);
    if (*c.want) EXPECT_EQ(r.value_or("?"), c.want) << c.summary;
    else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "--outcome is succeeded or failed, not \"done\"");
    }
  }
}

TEST(OrchFrame, SortsTheKeysOfAssembledObjects) {
  Json j{{"stage", "x"}, {"ok", true}, {"id", "%1"}, {"owns", Json::array({Json{{"z", 1}, {"a", 2}}})}};
  EXPECT_EQ(sortedKeys(j).dump(), R"({"id":"%1","ok":true,"owns":[{"z":1,"a":2}],"stage":"x"})");
  EXPECT_EQ(sortedKeys(j, true).dump(), R"({"id":"%1","ok":true,"owns":[{"a":2,"z":1}],"stage":"x"})");
}

}  // namespace
