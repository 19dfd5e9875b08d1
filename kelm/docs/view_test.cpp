/*
 * Checks the three groupings of View on small lists with fixed times, and the naming and ordering
 * helpers beside them. shape flattens a tree into one string, so a single comparison covers names,
 * counts, ids and the order of the children.
 */
#include "kelm/docs/view.hpp"

#include <gtest/gtest.h>

using namespace kelm;
using namespace kelm::docs;

namespace {

Meta at(std::string id, int64_t createdAt) {
  Meta m;
  m.id = std::move(id);
  m.createdAt = createdAt;
  return m;
}

// Names and counts, depth first: "name:count[ids](children)".
std::string shape(const Node& n) {
  std::string s = n.name + ":" + std::to_string(n.count);
  if (!n.docs.empty()) {
    s += "[";
    for (std::size_t i = 0; i < n.docs.size(); ++i) s += (i ? "," : "") + n.docs[i];
    s += "]";
  }
  if (!n.children.empty()) {
    s += "(";
    for (std::size_t i = 0; i < n.children.size(); ++i) s += (i ? " " : "") + shape(n.children[i]);
    s += ")";
  }
  return s;
}

}  // namespace

TEST(DocView, ByRun) {
  Meta sent = at("s", 3), inRun = at("f", 2), notRun = at("n", 1);
  inRun.folder = "projects/r-1a2b3c4d/notes";
  // The extra "x" means that no whole path component is a run id, so this document stays at the
  // root.
  notRun.folder = "r-1a2b3c4dx";
  // The workers are given as w2, w1 and expected as w1, w2, which shows the sorting. The two sends
  // make the total 4 for three documents.
  std::map<std::string, std::vector<Sent>> sends{{"s", {{"r-00000001", "w2"}, {"r-00000001", "w1"}}}};
  auto v = View("run", {notRun, inRun, sent}, sends);
  ASSERT_TRUE(v);
  EXPECT_EQ(shape(*v), ":4[n](r-00000001:2(w1:1[s] w2:1[s]) r-1a2b3c4d:1[f])");
  EXPECT_FALSE(View("folder", {}, {}));
  EXPECT_EQ(ToJSON(*View("where", {}, {})).dump(), R"({"name":"","count":0})");
}

TEST(DocView, ByDateNewestDayFirst) {
  // In a zone two hours east of UTC: 21:30 and 22:30 UTC are 23:30 and 00:30 there.
  auto zone = [](int64_t) { return 7200; };
  int64_t day = 1741305600000;  // 2025-03-07 00:00 UTC
  // early is 03:00 in the zone, on the same local day as late, so late must be listed before it.
  Meta late = at("late", day + (21 * 60 + 30) * 60000), next = at("next", day + (22 * 60 + 30) * 60000),
       early = at("early", day + 3600000);
  auto v = View("date", {early, next, late}, {}, zone);
  ASSERT_TRUE(v);
  EXPECT_EQ(shape(*v), ":3(2025-03-08:1[next] 2025-03-07:2[late,early])");
}

TEST(DocView, ByWhere) {
  Meta a = at("a", 5), b = at("b", 4), c = at("c", 3), d = at("d", 2), e = at("e", 1);
  a.session = b.session = c.session = d.session = "main";
  a.window = 2;
  a.windowName = "build";
  a.agentSession = "3f9a2c1b77";
  a.agentCwd = "/src/api-server";
  b.window = 10;
  b.windowName = "test";
  // c has a session but no window number, so it lands on "main" itself; e has no session and lands
  // on the root.
  c.windowName = "ignored";
  e.windowName = "x";
  d.window = 2;
  d.windowName = "build";
  auto v = View("where", {a, b, c, d, e}, {});
  ASSERT_TRUE(v);
  EXPECT_EQ(shape(*v), ":5[e](main:4[c](2 build:2[d](api-server · 3f9a2c1b:1[a]) 10 test:1[b]))");
  EXPECT_EQ(AgentNode("3f9a2", ""), "3f9a2");
  EXPECT_EQ(AgentNode("3f9a2c1b77", "/"), "3f9a2c1b");
  EXPECT_TRUE(naturalLess("2 build", "10 test"));
  // Neither name starts with a digit, so plain byte order decides and '1' sorts before '9'.
  EXPECT_TRUE(naturalLess("a10", "a9"));
}
