// desk-app's calls of the shared lists' orders and of the graph's direct
// workers, over records in their wire form as the drivers pass them.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kelm/base/subprocess.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A code of -1 means the run itself failed; out is then its error message as a JSON string.
struct Answer {
  int code;
  json out;
};

Answer desk_app(std::vector<std::string> args) {
  args.insert(args.begin(), {DESK_APP, "call"});
  auto r = kelm::run({.argv = args, .timeout = 60s});
  if (!r) return {-1, r.error().message()};
  // Empty output becomes null, and output that is not JSON a discarded value, since the last
  // argument turns parse exceptions off.
  return {r->exit_code, r->out.empty() ? json() : json::parse(r->out, nullptr, false)};
}

json result(std::vector<std::string> args) {
  auto a = desk_app(std::move(args));
  EXPECT_EQ(a.code, 0) << a.out.dump();
  // Null equals neither true nor false, so a missing result cannot pass for an expected false.
  return a.out.is_object() && a.out.contains("result") ? a.out["result"] : json();
}

std::string remote(std::string slug, std::string name = "") {
  return json{{"remote", {{"slug", slug}, {"name", name}}}}.dump();
}

// The machine arrives as wire text and is parsed first, so it nests as a value and not as an
// escaped string.
std::string sidebar_row(const std::string& machine, std::string id, std::string session, std::int64_t window) {
  return json{{"row", {{"id", id}, {"session", session}, {"window", window}}}, {"machine", json::parse(machine)}}.dump();
}

// Slugs compare byte by byte ("B" before "a") and a name does not separate equal slugs, yet a
// coordinator's own machine must match by name too: Main's row goes before Other's. In one session
// the window decides before the id (-1 before 0), and ids compare as text, so %10 precedes %9. For
// orphans an empty slug ties with local, whatever the session and window. A node listed twice
// counts at its last place: in x, y, x, y precedes x.
TEST(OrderCalls, AnswerBothWaysOverWireRecords) {
  const std::string local = "\"local\"";
  struct Case {
    std::vector<std::string> call;
    // Both false means a tie.
    bool forward, backward;  // a before b, b before a
  } cases[] = {
      {{"machine_ref_order", local, remote("a")}, true, false},
      {{"machine_ref_order", local, remote("")}, true, false},
      {{"machine_ref_order", remote("B"), remote("a")}, true, false},
      {{"machine_ref_order", remote("x", "One"), remote("x", "Two")}, false, false},
      {{"coordinator_worker_order", remote("m", "Main"), sidebar_row(remote("m", "Main"), "%9", "z", 9),
        sidebar_row(local, "%1", "a", 0)},
       true, false},
      {{"coordinator_worker_order", remote("m", "Main"), sidebar_row(remote("m", "Other"), "%1", "a", 0),
        sidebar_row(remote("m", "Main"), "%9", "z", 9)},
       false, true},
      {{"coordinator_worker_order", local, sidebar_row(local, "%1", "s", -1), sidebar_row(local, "%0", "s", 0)},
       true, false},
      {{"coordinator_worker_order", local, sidebar_row(local, "%10", "s", 0), sidebar_row(local, "%9", "s", 0)},
       true, false},
      {{"coordinator_worker_order", local, sidebar_row(remote(""), "%1", "s", 0), sidebar_row(local, "%1", "s", 0)},
       false, true},
      {{"orphan_worker_order", sidebar_row(remote(""), "%1", "s", 0), sidebar_row(local, "%1", "t", 1)}, false, false},
      {{"orphan_worker_order", sidebar_row(remote("A"), "%9", "s", 0), sidebar_row(remote("a"), "%1", "s", 0)},
       true, false},
      {{"graph_child_order", R"([{"id":"x"},{"id":"y"},{"id":"x"}])", "\"y\"", "\"x\""}, true, false},
      {{"folder_doc_order", R"([{"id":"d","title":"Ab","createdAt":1},{"id":"d","title":"aB","createdAt":2}])", "1", "0"}, true, false},
      {{"folder_doc_order", R"([{"id":"d","title":"","createdAt":0},{"id":"d","title":"a","createdAt":0}])", "0", "1"}, true, false},
      {{"folder_doc_order", R"([{"id":"d","title":"a","createdAt":1},{"id":"d","title":"A","createdAt":1}])", "0", "1"}, false, false},
  };
  for (auto& c : cases) {
    auto swapped = c.call;
    // The last two arguments are the pair compared; any before them are context and stay in place.
    std::swap(swapped[swapped.size() - 2], swapped[swapped.size() - 1]);
    std::string name = c.call[0] + " " + c.call[c.call.size() - 2] + " " + c.call.back();
    EXPECT_EQ(result(c.call), c.forward) << name;
    EXPECT_EQ(result(swapped), c.backward) << name;
  }
}

// Edges count by kind orch and exact source, in any number: a yields b twice, while the team edge,
// the incoming one from z and the one from A add nothing.
TEST(OrderCalls, DirectWorkersOfAGraphAnswer) {
  const std::string graph =
      R"({"session":"s","nodes":[],"edges":[{"from":"a","to":"b","kind":"orch"},{"from":"a","to":"c","kind":"team"},)"
      R"({"from":"z","to":"a","kind":"orch"},{"from":"a","to":"b","kind":"orch"},{"from":"A","to":"d","kind":"orch"}]})";
  EXPECT_EQ(result({"direct_workers_of", graph, "\"a\""}), json({"b", "b"}));
  EXPECT_EQ(result({"direct_workers_of", graph, "\"b\""}), json::array());
}

TEST(OrderCalls, MalformedArgumentsAreAnsweredNotFatal) {
  for (auto args : std::vector<std::vector<std::string>>{
           {"machine_ref_order", "\"local\"", "{\"remote\":{}}"},
           {"coordinator_worker_order", "\"local\"", "{\"row\":{\"window\":\"x\"},\"machine\":\"local\"}", "{}"},
           {"direct_workers_of", "[", "\"a\""},
       }) {
    auto a = desk_app(args);
    EXPECT_EQ(a.code, 2) << args[0];
    EXPECT_EQ(a.out.value("error", ""), "bad arguments for " + args[0]);
  }
  // Arguments that parse but point at nothing, an unlisted id or an index past the end, exit with
  // 1 instead of 2.
  EXPECT_EQ(desk_app({"graph_child_order", R"([{"id":"x"}])", "\"x\"", "\"y\""}).code, 1);
  EXPECT_EQ(desk_app({"folder_doc_order", "[]", "0", "0"}).code, 1);
}

}  // namespace
