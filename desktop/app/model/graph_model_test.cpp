// The graph model of a session: the machine's own answer with the links
// that cross machines added from the other machines' agents: remote
// workers to three levels, remote coordinators in front, teammates and
// subagents, each id and edge once.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "desktop/app/model/graph_model.hpp"

namespace graph_model_test {

using namespace varlith;
namespace agents = varlith::core::agents;
namespace graph = varlith::core::graph;

// The `orch` record is set when the parent or the role is non-empty: `pane("%8", "", "")` has
// none, while `pane("%8", "home/%3", "")` has one with an empty role.
agents::AgentPane pane(std::string id, std::string parent = "", std::string role = "worker") {
  agents::AgentPane a;
  a.id = std::move(id);
  a.session = "s";
  a.agent = "claude";
  a.state = "idle";
  a.window = 2;
  if (!parent.empty() || !role.empty()) a.orch = agents::PaneOrch{.run = "r", .role = std::move(role), .parent = std::move(parent)};
  return a;
}
GraphNode local_node(std::string id, std::string parent = "") {
  GraphNode n;
  n.id = std::move(id);
  n.kind = "pane";
  n.parent = std::move(parent);
  return n;
}
// An online machine with no labels; a test that needs either otherwise changes the returned value.
MachineAgents studio(std::vector<agents::AgentPane> panes) {
  return MachineAgents{"studio", "Studio", true, std::move(panes), {}};
}
std::vector<std::string> ids(const Graph& g) {
  std::vector<std::string> out;
  for (auto& n : g.nodes) out.push_back(n.id);
  return out;
}
// Flattens each edge to "from>to:kind", so one comparison checks the ends, the kind and the order
// together.
std::vector<std::string> edges(const Graph& g) {
  std::vector<std::string> out;
  for (auto& e : g.edges) out.push_back(e.from + ">" + e.to + ":" + e.kind);
  return out;
}

TEST(GraphModel, RemoteWorkersToThreeLevelsAndTheirKinds) {
  Graph answer{"s", {local_node("%3"), local_node("%5")}, {{"%3", "%5", "orch"}}};
  // Without an own slug, "home/%3" cannot be matched to the answer's %3, so nothing is added.
  EXPECT_EQ(ids(build_graph_model(answer, "", {studio({pane("%7", "home/%3")})})), ids(answer));
  MachineAgents offline = studio({pane("%7", "home/%3")});
  offline.online = false;
  EXPECT_EQ(ids(build_graph_model(answer, "home", {offline})), ids(answer));

  agents::AgentPane seven = pane("%7", "home/%3");
  // The open prompt makes the node's state "waiting" below, in place of the "idle" that the helper
  // sets.
  seven.prompt = agents::Prompt{.id = "p"};
  // A parent with an empty role gives the edge the kind "spawn" instead of "orch".
  agents::AgentPane spawned = pane("%8", "home/%3", "");
  // A chain below %7: %20 → %21 → %22 → %23 (the fourth level is cut).
  std::vector<agents::AgentPane> panes{seven, spawned, pane("%9", "home/%99"), pane("%20", "%7"), pane("%21", "%20"),
                                       pane("%22", "%21"), pane("%23", "%22")};
  // %9 names home/%99, which the answer does not have, so it appears in neither list below.
  MachineAgents peer = studio(panes);
  peer.labels["%7"] = "seven";
  Graph g = build_graph_model(answer, "home", {peer});
  // The stack is popped last first: %8 before %7.
  EXPECT_EQ(ids(g), (std::vector<std::string>{"%3", "%5", "studio/%8", "studio/%7", "studio/%20", "studio/%21",
                                              "studio/%22"}));
  // A parent such as "%7" carries no slug and is read as a pane of the same machine, so its edge
  // starts at studio/%7. The cut %23 leaves no edge behind.
  EXPECT_EQ(edges(g), (std::vector<std::string>{"%3>%5:orch", "%3>studio/%8:spawn", "%3>studio/%7:orch",
                                               "studio/%7>studio/%20:orch", "studio/%20>studio/%21:orch",
                                               "studio/%21>studio/%22:orch"}));
  const GraphNode& n = g.nodes[3];
  EXPECT_EQ(n.kind, "pane");
  EXPECT_EQ(n.label, "seven");
  EXPECT_EQ(n.state, "waiting");
  EXPECT_EQ(n.parent, "%3");
  EXPECT_EQ(n.machine, "studio");
  EXPECT_EQ(n.machine_name, "Studio");
  EXPECT_EQ(n.window, 2);
  // %7 has a parent and one pane working for it: a team of one.
  ASSERT_NE(n.team.lead(), nullptr);
  EXPECT_EQ(n.team.lead()->members, 1u);
  EXPECT_EQ(g.nodes[2].label, "%8");

  // A remote node whose id the answer has: nothing of it, not even its edge.
  Graph has{"s", {local_node("%3"), local_node("studio/%7")}, {}};
  EXPECT_EQ(edges(build_graph_model(has, "home", {studio({pane("%7", "home/%3")})})), std::vector<std::string>{});
}

TEST(GraphModel, RemoteCoordinatorsInFrontOnce) {
  // Of these seven parents two lead to a node in front: %1 and %4 both name studio/%2. The others
  // match no remote pane: studio has no pane x, "studio/" has an empty pane id, home is the
  // answer's own machine, "%2" has no slug, and attic is not in the list of machines.
  Graph answer{"s", {local_node("%1", "studio/%2"), local_node("%4", "studio/%2"), local_node("%5", "studio/x"),
                     local_node("%6", "studio/"), local_node("%7", "home/%2"), local_node("%8", "%2"),
                     local_node("%9", "attic/%2")},
               {}};
  agents::AgentPane two = pane("%2", "", "coordinator");
  Graph g = build_graph_model(answer, "home", {studio({two, pane("%10", "%2"), pane("%11", "%2"), pane("%12", "%2")})});
  // One node more, not two, for the coordinator that %1 and %4 share. Its other workers, %10 to
  // %12, do not join as nodes.
  ASSERT_EQ(g.nodes.size(), answer.nodes.size() + 1);
  EXPECT_EQ(g.nodes[0].id, "studio/%2");
  EXPECT_EQ(g.nodes[0].parent, "");
  EXPECT_TRUE(g.nodes[0].team.none());  // its own parent is empty
  EXPECT_EQ(edges(g), (std::vector<std::string>{"studio/%2>%1:orch", "studio/%2>%4:orch"}));
  // A non-empty parent is enough for the team to show, though attic is not among the machines. The
  // three members are %10, %11 and %12; the local %1 and %4 are not counted.
  two.orch->parent = "attic/%1";
  g = build_graph_model(answer, "home", {studio({two, pane("%10", "%2"), pane("%11", "%2"), pane("%12", "%2")})});
  ASSERT_NE(g.nodes[0].team.lead(), nullptr);
  EXPECT_EQ(g.nodes[0].team.lead()->members, 3u);
  EXPECT_EQ(g.nodes[0].team.lead()->run, "r");
}

TEST(GraphModel, TeammatesSubagentsAndEdgesOnce) {
  agents::AgentPane lead = pane("%7", "home/%3");
  lead.team = agents::PaneTeam{.name = "t", .role = "lead"};
  lead.teammates = std::vector<agents::Teammate>{{"ana", "working"}, {"bo", "idle"}};
  lead.subagents = agents::Subagents{.items = {{"a", "Explore", "look", "running", 5, std::nullopt},
                                               {"b", "", "", "done", 6, 9}}};
  // The member name and `leadPane` tie %8 to the lead without any `orch`. So ana is drawn as
  // studio/%8, while bo, who has no pane, gets a node under the lead's id, studio/%7/tm-bo.
  agents::AgentPane ana = pane("%8", "", "");
  ana.team = agents::PaneTeam{.name = "t", .role = "teammate", .member = "ana", .leadPane = "%7"};
  // The answer already has the edge to studio/%7 but not the node, so the node joins and the edge
  // stays single.
  Graph answer{"s", {local_node("%3")}, {{"%3", "studio/%7", "orch"}}};
  Graph g = build_graph_model(answer, "home", {studio({lead, ana})});
  EXPECT_EQ(ids(g), (std::vector<std::string>{"%3", "studio/%7", "studio/%7/a", "studio/%7/b", "studio/%8",
                                              "studio/%7/tm-bo"}));
  EXPECT_EQ(edges(g), (std::vector<std::string>{"%3>studio/%7:orch", "studio/%7>studio/%7/a:subagent",
                                               "studio/%7>studio/%7/b:subagent", "studio/%7>studio/%8:team",
                                               "studio/%7>studio/%7/tm-bo:team"}));
  EXPECT_EQ(g.nodes[2].label, "look");
  EXPECT_EQ(g.nodes[2].agent, "Explore");
  // An empty type falls back to "subagent", while an empty description stays an empty label.
  EXPECT_EQ(g.nodes[3].agent, "subagent");
  EXPECT_EQ(g.nodes[3].label, "");
  EXPECT_EQ(g.nodes[3].endedAt, 9);
  EXPECT_EQ(g.nodes[4].label, "ana");
  EXPECT_EQ(g.nodes[4].role, "teammate");
  EXPECT_EQ(g.nodes[5].kind, "teammate");
  EXPECT_EQ(g.nodes[5].state, "idle");
  EXPECT_EQ(g.nodes[5].parent, "studio/%7");
  EXPECT_EQ(g.nodes[5].machine, "studio");
}

TEST(GraphModel, ThreePeersOfAHundredPanes) {
  Graph answer{"s", {}, {}};
  for (int i = 0; i < 100; i++) answer.nodes.push_back(local_node(fmt::format("%{}", i)));
  std::vector<MachineAgents> peers;
  for (const char* slug : {"a", "b", "c"}) {
    std::vector<agents::AgentPane> panes;
    // Pane ids repeat on the three peers and stay apart by slug. Each local node gets one worker
    // from each peer: 100 + 3 × 100 = 400 nodes and 3 × 100 = 300 edges.
    for (int i = 0; i < 100; i++) panes.push_back(pane(fmt::format("%{}", i), fmt::format("home/%{}", i % 100)));
    peers.push_back(MachineAgents{slug, slug, true, std::move(panes), {}});
  }
  Graph g = build_graph_model(answer, "home", peers);
  EXPECT_EQ(g.nodes.size(), 400u);
  EXPECT_EQ(g.edges.size(), 300u);
}

}  // namespace graph_model_test
