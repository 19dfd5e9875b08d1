// The adoption check over the rows of several machines: its own worker,
// already a worker of the target, a link that would go round, the depth
// limit with the height below the dragged agent, and chains that loop or
// run longer than the walk.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "desktop/app/model/adoption.hpp"

namespace adoption_test {

using namespace varlith;
namespace model = varlith::workspace::model;
namespace agents = varlith::core::agents;

const RemoteTarget kStudio{"studio", "Studio"};

AgentPane pane(std::string id, std::string parent = "") {
  AgentPane a;
  a.id = std::move(id);
  a.session = "s";
  a.agent = "claude";
  if (!parent.empty()) a.orch = agents::PaneOrch{.run = "r", .role = "worker", .parent = std::move(parent)};
  return a;
}

struct Adoption : ::testing::Test {
  model::AgentRows rows;
  model::Sessions sessions;
  model::Machines machines;
  model::Graphs graphs;
  void SetUp() override {
    machines.account_machines.push_back(varlith::core::machines::Machine{.slug = "studio", .name = "Studio"});
  }
  AgentTree tree() { return AgentTree{rows, sessions, machines, graphs, "here", "This machine", nullptr}; }
  std::optional<AdoptionRefusal> check(PaneRef w, PaneRef t) { return check_adoption(tree(), w, t); }
  static PaneRef local(std::string id) { return PaneRef{LocalTarget{}, std::move(id)}; }
};

TEST_F(Adoption, TheRulesInOrder) {
  // %1 leads %2, which leads %3; studio's %4 works for %3 across machines.
  // %5 and %6 stand alone; %7 has a worker %8 with a worker %9 (height 2).
  rows.agent_rows[LocalTarget{}] = {pane("%1"),       pane("%2", "%1"), pane("%3", "%2"), pane("%5"),
                                    pane("%6"),       pane("%7"),       pane("%8", "%7"), pane("%9", "%8"),
                                    pane("%10", "%6"), pane("%11", "%10")};
  rows.agent_rows[kStudio] = {pane("%4", "here/%3")};
  struct Case {
    PaneRef worker, target;
    std::optional<AdoptionRefusal> want;
  } cases[] = {
      {local("%42"), local("%42"), AdoptionRefusal::OwnWorker},  // no row at all
      {local("%2"), local("%1"), AdoptionRefusal::AlreadyWorksFor},
      {PaneRef{kStudio, "%4"}, local("%3"), AdoptionRefusal::AlreadyWorksFor},
      {local("%1"), local("%3"), AdoptionRefusal::WouldGoRound},
      {local("%1"), PaneRef{kStudio, "%4"}, AdoptionRefusal::WouldGoRound},  // up through another machine
      {local("%5"), local("%6"), std::nullopt},                  // count 1, height 0
      {local("%7"), local("%11"), AdoptionRefusal::TooDeep},     // count 3 + height 2
      {local("%7"), local("%10"), std::nullopt},                 // count 2 + height 2 = 4
      {local("%5"), PaneRef{kStudio, "%4"}, std::nullopt},       // 4 + 0
      {local("%7"), PaneRef{kStudio, "%4"}, AdoptionRefusal::TooDeep},
  };
  for (auto& c : cases)
    EXPECT_EQ(check(c.worker, c.target), c.want) << c.worker.pane << " onto " << c.target.pane;
  EXPECT_EQ(worker_tree_height(tree(), local("%7"), 0), 2u);
  EXPECT_EQ(worker_tree_height(tree(), local("%1"), 0), 3u);  // %2, %3 and studio's %4
  EXPECT_EQ(pane_workers(tree(), local("%3")), (std::vector<PaneRef>{PaneRef{kStudio, "%4"}}));
  EXPECT_EQ(row_adopt_check(tree(), DraggedAgentRow{LocalTarget{}, "s", 0, "%2", "two"}, local("%1")), 1);
  EXPECT_EQ(row_adopt_check(tree(), DraggedAgentRow{LocalTarget{}, "s", 0, "%5", "five"}, local("%6")), kAdoptAccepted);
  EXPECT_EQ(adopt_verdict(tree(), LocalTarget{}, "%1", local("%1")), AdoptionRefusal::OwnWorker);
}

TEST_F(Adoption, LoopsAndLongChainsEnd) {
  // %a and %b name each other; a chain of 40 stands above %c40.
  rows.agent_rows[LocalTarget{}] = {pane("%a", "%b"), pane("%b", "%a"), pane("%x")};
  for (int i = 0; i <= 40; i++) rows.agent_rows[LocalTarget{}].push_back(pane(fmt::format("%c{}", i), i ? fmt::format("%c{}", i - 1) : ""));
  EXPECT_EQ(check(local("%x"), local("%a")), AdoptionRefusal::TooDeep);  // the walk never meets %x
  EXPECT_EQ(check(local("%a"), local("%x")), AdoptionRefusal::TooDeep);  // the height stops at depth 32
  EXPECT_EQ(worker_tree_height(tree(), local("%a"), 0), 33u);
  EXPECT_EQ(check(local("%x"), local("%c40")), AdoptionRefusal::TooDeep);
  EXPECT_EQ(check(local("%c0"), local("%c40")), AdoptionRefusal::TooDeep);  // the walk stops before %c0
  EXPECT_EQ(check(local("%c10"), local("%c40")), AdoptionRefusal::WouldGoRound);
  EXPECT_EQ(check(local("%x"), local("%c3")), std::nullopt);
}

TEST(AdoptionWords, RefusalsAndTips) {
  EXPECT_EQ(adoption_refusal_text(AdoptionRefusal::OwnWorker, "W", "T"), "W can't be its own worker");
  EXPECT_EQ(adoption_refusal_text(AdoptionRefusal::AlreadyWorksFor, "W", "T"), "W already works for T");
  EXPECT_EQ(adoption_refusal_text(AdoptionRefusal::WouldGoRound, "W", "T"), "T works under W: it would go round");
  EXPECT_EQ(adoption_refusal_text(AdoptionRefusal::TooDeep, "W", "T"), "Too deep: at most 4 agents may be above a worker");
  EXPECT_EQ(adopt_tip(std::nullopt, "W", "T"), (AdoptTip{"Make W a worker of T", true}));
  EXPECT_EQ(adopt_tip(AdoptionRefusal::OwnWorker, "W", "T"), (AdoptTip{"W can't be its own worker", false}));
}

}  // namespace adoption_test
