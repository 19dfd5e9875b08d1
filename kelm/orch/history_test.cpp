// The run history and the documents sent to workers, on fixture logs.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "kelm/orch/history.hpp"
#include "kelm/orch/questions.hpp"
#include "kelm/orch/runs.hpp"
#include "kelm/testkit/testkit.hpp"

namespace fs = std::filesystem;
using namespace kelm;
using namespace kelm::orch;

namespace {

// One fixture line in a run's log, written as it stands.
void logLine(const std::string& run, Json e) {
  // Writes the line directly instead of through AppendEvent, so a test can choose ids and times or
  // leave them out.
  e["v"] = 1;
  e["run"] = run;
  fs::create_directories(RunDir(run));
  std::ofstream(EventsFile(run), std::ios::app) << e.dump() << "\n";
}

// A missing side becomes JSON null, so a comparison fails with a readable message instead of
// reading an empty optional.
Json sideJSON(const std::optional<Side>& s) { return s ? ToJSON(*s) : Json(); }

}  // namespace

// Six events over two runs, of which only the first has a saved record. The times interleave the
// runs, and e-3 and e-4 share one to show that ties keep log order.
TEST(OrchHistory, SidesNamesAndSentCopies) {
  testkit::TempHome home;
  const std::string a = "r-0000000a", b = "r-0000000b";
  orch::Run ra;
  ra.id = a;
  ra.objective = "the parser";
  ASSERT_TRUE(ra.Save());
  logLine(a, {{"id", "e-1"}, {"ts", 1000}, {"kind", "send"}, {"from", "%1"}, {"fromName", "lead"}, {"to", "%4"},
              {"machine", "laptop"}, {"file", SentDir(a) + "/x.md"}});
  // The event belongs to run b while its file lies in the folder of run a.
  logLine(b, {{"id", "e-2"}, {"ts", 1500}, {"kind", "send"}, {"from", "%1"}, {"file", SentDir(a) + "/y.md"}});
  // Has no fromName, so "lead" can only come from e-1, which names the same pane in the same run.
  logLine(a, {{"id", "e-3"}, {"ts", 2000}, {"kind", "delivered"}, {"from", "%1"}, {"to", "%4"}});
  // The machine stands both in the pane and in its own field; the sender must show it once, split
  // from the pane.
  logLine(a, {{"id", "e-4"}, {"ts", 2000}, {"kind", "done"}, {"from", "main-pc/%3"}, {"machine", "main-pc"}});
  logLine(a, {{"id", "e-5"}, {"ts", 3000}, {"kind", "reply"}, {"by", "app"}});
  // The folder is called "sent", but its parent is not the run's id, so no copy is reported.
  logLine(a, {{"id", "e-6"}, {"ts", 4000}, {"kind", "rename"}, {"by", "desk"}, {"file", "/elsewhere/sent/z.md"}});

  auto [events, facts] = HistoryOf({a, b}, 0);
  ASSERT_EQ(events.size(), 6u);
  std::vector<std::string> ids;
  for (auto& h : events) ids.push_back(h.event.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"e-1", "e-2", "e-3", "e-4", "e-5", "e-6"})) << "merged by time";
  EXPECT_EQ(events[0].at, "1970-01-01T00:00:01Z");
  EXPECT_EQ(sideJSON(events[0].sender), (Json{{"name", "lead"}, {"pane", "%1"}}));
  EXPECT_EQ(sideJSON(events[0].recipient), (Json{{"pane", "%4"}, {"machine", "laptop"}}))
      << "a send's machine is the recipient's";
  EXPECT_EQ(events[0].sent, "x.md");
  EXPECT_EQ(events[1].sent, "") << "a copy in another run's folder is not this one's";
  EXPECT_EQ(events[2].event.fromName, "lead") << "a delivery takes the name an earlier event gave";
  EXPECT_EQ(sideJSON(events[2].sender), (Json{{"name", "lead"}, {"pane", "%1"}}));
  EXPECT_EQ(sideJSON(events[3].sender), (Json{{"pane", "%3"}, {"machine", "main-pc"}}));
  EXPECT_FALSE(events[3].recipient);
  EXPECT_EQ(sideJSON(events[4].sender), (Json{{"name", "app"}}));
  EXPECT_EQ(sideJSON(events[5].sender), (Json{{"machine", "desk"}}));
  EXPECT_EQ(events[5].sent, "");
  EXPECT_EQ(facts[a]["objective"], "the parser");
  EXPECT_EQ(facts[b]["objective"], "") << "a run without a record still shows";

  auto [two, facts2] = HistoryOf({a, b}, 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].event.id, "e-5");
  EXPECT_EQ(two[1].event.id, "e-6");
  // Both kept events are from run a, so run b has no facts although it was asked for.
  EXPECT_EQ(facts2.size(), 1u);
}

TEST(OrchHistory, DocSendsOncePerRunAndWorker) {
  testkit::TempHome home;
  const std::string a = "r-0000000a", b = "r-0000000b";
  logLine(a, {{"kind", "send"}, {"doc", "d1"}, {"to", "%2"}, {"toName", "parser"}});
  logLine(a, {{"kind", "send"}, {"doc", "d1"}, {"to", "%2"}, {"toName", "parser"}});
  logLine(a, {{"kind", "send"}, {"doc", "d1"}, {"to", "main-pc/%4"}});
  logLine(a, {{"kind", "send"}, {"doc", "d2"}});  // no one named
  // Has a document and a name, but only "send" events count.
  logLine(a, {{"kind", "ask"}, {"doc", "d3"}, {"toName", "x"}});
  // Over-long lines are skipped, and what follows them still counts.
  fs::create_directories(RunDir(b));
  // Opened without append, so this must come before logLine adds the valid line to the same file.
  std::ofstream(EventsFile(b)) << std::string(70000, 'x') << "\n";
  logLine(b, {{"kind", "send"}, {"doc", "d1"}, {"toName", "parser"}});
  // Archived runs count too, after the live ones.
  fs::create_directories(Dir() + "/archive/r-0000000c");
  // Written by hand because logLine reaches only the live run folders.
  std::ofstream(Dir() + "/archive/r-0000000c/events.jsonl")
      << Json{{"v", 1}, {"run", "r-0000000c"}, {"kind", "send"}, {"doc", "d1"}, {"toName", "docs"}}.dump() << "\n";

  auto sends = DocSends();
  // Only d1 is left: d2 went to no one and d3 was not a send.
  EXPECT_EQ(sends.size(), 1u);
  // The second identical send in run a is gone, while "parser" in run b stays because the run is
  // part of what makes an entry unique.
  EXPECT_EQ(sends["d1"], (std::vector<docs::Sent>{{a, "parser"}, {a, "%4 on main-pc"}, {b, "parser"},
                                                   {"r-0000000c", "docs"}}));
}
