// The parts of the orchestration commands that judge without tmux or an
// agent: the pane listing, worker status, name matching and the outcome of a
// report.

#include <gtest/gtest.h>

#include "kelm/base/format.hpp"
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

TEST(OrchFrameKeys, SortsTheKeysOfAssembledObjects) {
  Json j{{"stage", "x"}, {"ok", true}, {"id", "%1"}, {"owns", Json::array({Json{{"z", 1}, {"a", 2}}})}};
  EXPECT_EQ(sortedKeys(j).dump(), R"({"id":"%1","ok":true,"owns":[{"z":1,"a":2}],"stage":"x"})");
  EXPECT_EQ(sortedKeys(j, true).dump(), R"({"id":"%1","ok":true,"owns":[{"a":2,"z":1}],"stage":"x"})");
}

TEST(OrchSend, WorkNumbersAndHints) {
  struct {
    std::string gen;
    int64_t next;
  } gens[] = {{"", 2}, {"1", 2}, {"5", 6}, {"0", 2}, {"-3", 2}, {"x", 2}, {"7x", 2}};
  for (const auto& g : gens) EXPECT_EQ(nextGen(g.gen), g.next) << g.gen;

  EXPECT_EQ(targetMessage("there is no pane %9", "", {}), "there is no pane %9");
  EXPECT_EQ(targetMessage("%3 is in another run now, not yours", "%7", {"%5 api", "%7"}),
            "%3 is in another run now, not yours; that worker is %7 now. Your workers: %5 api, %7");
}

TEST(OrchRead, UnavailableLines) {
  EXPECT_EQ(unavailableLine("no-transcript", 0, ""), "this agent's conversation file was not found");
  EXPECT_EQ(unavailableLine("not-recording", 0, "--no-session-persistence"),
            "this agent has not written its conversation down (it runs with --no-session-persistence): nothing after "
            "that can be shown");
  EXPECT_EQ(unavailableLine("not-recording", 0, ""),
            "this agent has not written its conversation down: nothing after that can be shown");
  EXPECT_EQ(unavailableLine("something-else", 5, "x"), "");
}

// The plain listing of each kind of mail.
TEST(OrchInbox, MailTexts) {
  auto mail = [](std::string kind, std::string from, std::string fromName) {
    orch::Mail m;
    m.event.id = "e-1";
    m.event.ts = 0;
    m.event.kind = std::move(kind);
    m.event.from = std::move(from);
    m.event.fromName = std::move(fromName);
    return m;
  };
  std::string at = mailText(mail("send", "%1", "")).substr(0, 5);
  EXPECT_EQ(at.size(), 5u);
  orch::Mail send = mail("send", "%1", "coordinator");
  send.event.text = "do X";
  send.event.title = "do";
  EXPECT_EQ(mailText(send), at + "  from coordinator (%1): do X");
  send.event.text.clear();
  EXPECT_EQ(mailText(send), at + "  from coordinator (%1): do");
  send.event.file = "/k/sent/a.md";
  send.event.title = "The \"brief\"";
  EXPECT_EQ(mailText(send), at + "  from coordinator (%1): \"The \\\"brief\\\"\" is in /k/sent/a.md . Read it and do it.");
  orch::Mail ask = mail("ask", "%2", "");
  ask.event.text = "Which DB?";
  EXPECT_EQ(mailText(ask), at + "  %2 (%2) asks (e-1):\nWhich DB?\n  answer: kelm worker reply e-1 \"<answer>\"");
  orch::Mail reply = mail("reply", "", "");
  reply.event.ref = "e-0";
  reply.event.text = "Postgres";
  EXPECT_EQ(mailText(reply), at + "  ? answered your question e-0:\nPostgres");
  reply.event.by = "phone";
  EXPECT_EQ(mailText(reply), at + "  phone answered your question e-0:\nPostgres");

  Json row = mailRow(send);
  EXPECT_EQ(row["file"], "/k/sent/a.md");
  EXPECT_FALSE(row.contains("doc"));
  EXPECT_FALSE(row.contains("stopReason"));
  EXPECT_TRUE(mailRow(mail("idle", "%3", "")).contains("stopReason"));
}

TEST(OrchBrief, LinesUnderARowAndTheAdoptionReport) {
  const std::string dim = "\033[2m", reset = "\033[0m";
  EXPECT_EQ(briefLines(Json{{"id", "%5"}, {"about", "reviews"}, {"briefState", "answered"}, {"brief", "one\\ntwo"}}),
            (std::vector<std::string>{"reviews", dim + "brief: one" + reset}));
  EXPECT_EQ(briefLines(Json{{"id", "%5"}, {"adopted", true}, {"briefState", "asked"}}),
            (std::vector<std::string>{dim + "(no role) — kelm worker about %5 \"<why it was brought in>\"" + reset,
                                      dim + "brief: asked; it answers when its turn ends" + reset}));
  EXPECT_EQ(briefLines(Json{{"id", "%5"}, {"briefState", "skipped"}}), std::vector<std::string>{});

  testing::internal::CaptureStdout();
  printAdopted("%5", Json{{"name", "api"},
                          {"parent", "%1"},
                          {"run", "r-00000001"},
                          {"was", "old"},
                          {"members", {"a", "b"}},
                          {"state", "working"},
                          {"since", kelm::unix_millis() - 120'000},
                          {"cwd", "/src"},
                          {"branch", "main"},
                          {"about", ""},
                          {"briefState", "asked"},
                          {"told", {{"%1", "ok"}, {"%5", "at turn end"}}}});
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "  %5 (api) is now a worker of %1 in run r-00000001\n"
            "  named api from its window; it was \"old\" before, from an earlier adoption (kelm worker rename %5 old "
            "keeps that)\n"
            "    leads a team: 2 workers of its own (a b). Give work to it, not to them.\n"
            "    working for 2m\n"
            "    in /src (main)\n"
            "    role: (none). Set it: kelm worker about %5 \"<why it was brought in>\"\n"
            "    brief: asked. It answers when its turn ends: kelm worker wait %5 --brief\n"
            "    %5 is working: it is told once its turn ends\n");
}

// The worker tree: rows under their parents, each row once even when parent
// links go round, rows whose parent left the run at the top, and a depth limit.
TEST(OrchList, TreeOrder) {
  auto row = [](std::string id, std::string up, bool gone = false) {
    Json r{{"id", id}, {"_up", up}};
    if (gone) r["parentGone"] = true;
    return r;
  };
  std::vector<Json> rows = {row("%2", "%1"), row("%3", "%2"), row("%4", "%1"), row("%5", "%6"), row("%6", "%5"),
                            row("%7", "%9", true), row("%8", "%7")};
  auto ids = [](const std::vector<Json>& t) {
    std::string s;
    for (const auto& r : t) s += r["id"].get<std::string>() + ":" + std::to_string(r["depth"].get<int>()) + " ";
    return s;
  };
  struct Case {
    bool all;
    int limit;
    std::string want;
  } cases[] = {
      {false, 0, "%2:1 %3:2 %4:1 %7:1 %8:2 "},
      {false, 1, "%2:1 %4:1 %7:1 "},
      // The loop %5 <-> %6 has no row outside it: --all shows neither.
      {true, 0, "%2:1 %3:2 %4:1 %7:1 %8:2 "},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(treeRows(rows, "%1", c.all, c.limit)), c.want) << c.all << c.limit;
  // A loop under the calling pane shows each row once.
  std::vector<Json> loop = {row("%2", "%1"), row("%3", "%2"), row("%2", "%3")};
  EXPECT_EQ(ids(treeRows(loop, "%1", false, 0)), "%2:1 %3:2 ");
}

}  // namespace
