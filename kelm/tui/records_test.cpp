// The agent's records as kelm tui reads them: each flat record's text comes
// back whole through its table, and a value of the wrong kind names its key.

#include "kelm/tui/records.hpp"

#include <gtest/gtest.h>

namespace kelm::tui {
namespace {

// Writes each record through its Decl table, the one it was read by, so comparing the text with
// the input checks names, order and values at once.
template <typename T>
std::string list(const std::vector<T>& v) {
  // Made an array from the start, so that an empty vector gives "[]".
  Json a = Json::array();
  for (const auto& e : v) a.push_back(record::write(e));
  return a.dump();
}

// Folds success and failure into one string, so a table of cases can compare both alike. Callers
// name T themselves: a lambda converts to the function pointer only once T is known.
template <typename T>
std::string again(const Result<T>& r, std::string (*show)(const T&)) {
  return r ? show(*r) : "error: " + r.error().message();
}

// Each text gives its keys in table order and without spaces, because the comparison is on the
// dumped string, not on parsed values.
TEST(Records, FlatRecordTextsRoundTripThroughTheirTables) {
  const std::string windows = R"([{"index":1,"id":"@1","name":"n","active":true,"panes":2,"command":"c","repo":"r"}])";
  EXPECT_EQ(list(*decodeWindows(Json::parse(windows))), windows);
  const std::string panes =
      R"([{"window":1,"windowId":"@1","windowName":"w","index":2,"id":"%3","active":true,"command":"vim"}])";
  EXPECT_EQ(list(*decodePanes(Json::parse(panes))), panes);

  // The seven counts all differ, so two keys tied to one member would show: the later would
  // overwrite the earlier and both would be written alike.
  const std::string sessions =
      R"([{"name":"s","state":"working","working":1,"waiting":2,"delegated":3,"error":4,"idle":5,"done":7,"teamEnded":6}])";
  // Both flags are true because false is the default, and a flag that was never read would
  // otherwise pass unnoticed.
  const std::string orch =
      R"({"run":"r-1","role":"worker","parent":"p","name":"n","done":true,"adopted":true,"summary":"s","brief":"b"})";
  // The tail "}]}" closes the pane, the list of panes and the whole object, in that order.
  auto agents =
      decodeAgents(Json::parse(R"({"sessions":)" + sessions + R"(,"panes":[{"id":"%1","orch":)" + orch + "}]}"));
  // ASSERT rather than EXPECT: the lines below dereference the result, which must not happen on an
  // error.
  ASSERT_TRUE(agents);
  EXPECT_EQ(list(agents->sessions), sessions);
  ASSERT_TRUE(agents->panes.at(0).orch);
  EXPECT_EQ(record::write(*agents->panes[0].orch).dump(), orch);

  const std::string samples = R"([{"at":1,"cpu":12.5,"load1":0.25,"memUsed":2,"swapUsed":3,"kelmRss":4,)"
                              R"("kelmProcs":5,"kelmCpu":1.5}])";
  // The decoded Metrics is a temporary, but it lives to the end of the full expression, so list()
  // can still read samples by reference.
  EXPECT_EQ(list(decodeMetrics(Json::parse(R"({"samples":)" + samples + "}"))->samples), samples);
  const std::string entries = R"([{"path":"a/b.md","folder":false,"mtime":7,"size":8}])";
  EXPECT_EQ(list(*decodeVault(Json::parse(R"({"entries":)" + entries + "}"))), entries);
  const std::string runs =
      R"([{"id":9,"workflow":"CI","title":"t","branch":"main","event":"push","status":"completed",)"
      R"("conclusion":"success","createdAt":"c","startedAt":"s","updatedAt":"u","url":"x"}])";
  EXPECT_EQ(list(decodeCiCheckout(Json::parse(R"({"runs":)" + runs + "}"))->runs), runs);
  const std::string windowsOfUsage = R"([{"id":"5h","kind":"session","label":"l","minutes":300,"usedPercent":42.5,)"
                                     R"("resetsAt":11}])";
  const std::string guard = R"([{"agent":"claude","state":"held","reason":"r"}])";
  // guard has its own agents list within the object that also has an outer one; checking both
  // shows that neither is taken for the other.
  auto usage = decodeUsage(
      Json::parse(R"({"agents":[{"windows":)" + windowsOfUsage + R"(}],"guard":{"on":true,"agents":)" + guard + "}}"));
  ASSERT_TRUE(usage);
  EXPECT_EQ(list(usage->agents.at(0).windows), windowsOfUsage);
  EXPECT_EQ(list(usage->guardAgents), guard);
  const std::string latest = R"({"cpu":1.5,"load1":0.5,"memUsed":1,"memTotal":2,"swapUsed":3,"swapTotal":4})";
  const std::string remote = R"({"state":"idle","working":1,"waiting":2,"idle":3})";
  const std::string windowAgents = R"([{"id":"%1","agent":"codex","state":"working"}])";
  // Nests three records at their real depths. After the window's agents, "}]}]" closes the window,
  // windowList, the session and sessions; "}}]" at the end closes metrics, the machine and the
  // list.
  auto machines = decodeMachines(Json::parse(R"([{"sessions":[{"agents":)" + remote + R"(,"windowList":[{"agents":)" +
                                             windowAgents + R"(}]}],"metrics":{"latest":)" + latest + "}}]"));
  ASSERT_TRUE(machines);
  EXPECT_EQ(record::write(machines->at(0).latest).dump(), latest);
  EXPECT_EQ(record::write(*machines->at(0).sessions.at(0).agents).dump(), remote);
  EXPECT_EQ(list(machines->at(0).sessions[0].windowList.at(0).agents), windowAgents);
}

// However deep the bad value lies, the message names the innermost key, not the path: a bad state
// within sessions, windowList and agents is reported as "state".
TEST(Records, AValueOfTheWrongKindNamesItsOwnKey) {
  auto windows = [](const Json& j) { return again<std::vector<Window>>(decodeWindows(j), list<Window>); };
  auto agents = [](const Json& j) {
    return again<Agents>(decodeAgents(j), [](const Agents& a) { return list(a.sessions); });
  };
  // Shows only "ok", since Machine has no table to be written by; these cases are about the error
  // text.
  auto machines = [](const Json& j) {
    return again<std::vector<Machine>>(decodeMachines(j),
                                       [](const std::vector<Machine>&) { return std::string("ok"); });
  };
  // No value is converted to fit: "1", 1.5 and true all fail an integer, and 1 fails a bool. An
  // element that is no object, as in [3], fails at its table's first key, here "index"; an object
  // in place of the whole list is reported as "list".
  struct {
    std::string got;
    const char* want;
  } cases[] = {
      {windows(Json::parse(R"([{"index":"1"}])")), R"(error: json: cannot decode the value of "index")"},
      {windows(Json::parse(R"([{"index":1.5}])")), R"(error: json: cannot decode the value of "index")"},
      {windows(Json::parse(R"([3])")), R"(error: json: cannot decode the value of "index")"},
      {windows(Json::parse(R"({"a":1})")), R"(error: json: cannot decode the value of "list")"},
      {agents(Json::parse(R"({"sessions":[{"working":true}]})")),
       R"(error: json: cannot decode the value of "working")"},
      {agents(Json::parse(R"({"panes":[{"orch":{"done":1}}]})")), R"(error: json: cannot decode the value of "done")"},
      {agents(Json::parse(R"({"panes":[{"orch":[]}]})")), R"(error: json: cannot decode the value of "orch")"},
      {machines(Json::parse(R"([{"metrics":{"latest":{"cpu":"x"}}}])")),
       R"(error: json: cannot decode the value of "cpu")"},
      {machines(Json::parse(R"([{"sessions":[{"windowList":[{"agents":[{"state":2}]}]}]}])")),
       R"(error: json: cannot decode the value of "state")"},
  };
  // EXPECT lets the remaining cases run after one fails.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace kelm::tui
