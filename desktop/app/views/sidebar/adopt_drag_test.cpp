// An agent row dragged over window rows: the pointer test with its edges,
// one recomputation and redraw per row entered, leaving a row clears only
// its own state, a window without a lead, and the drop taking the state.
#include <gtest/gtest.h>

#include "desktop/app/views/sidebar/adopt_drag.hpp"
#include "desktop/ui/test/testkit.hpp"

namespace {

using namespace varlith;
using namespace varlith::sidebar;
namespace model = varlith::workspace::model;
namespace agents = varlith::core::agents;

AgentPane agent(std::string id, std::int64_t window, std::string parent = "") {
  AgentPane a;
  a.id = std::move(id);
  a.session = "bars";
  a.window = window;
  a.agent = "claude";
  if (!parent.empty()) a.orch = agents::PaneOrch{.run = "r", .role = "worker", .parent = std::move(parent)};
  return a;
}

struct AdoptDrag : ::testing::Test {
  ui::test::TestApp t;
  ui::Entity<Menus> menus = t.app.create<Menus>();
  model::AgentRows rows;
  model::Sessions sessions;
  model::Machines machines;
  model::Graphs graphs;
  const WindowRowRef one{LocalTarget{}, "bars", 1}, two{LocalTarget{}, "bars", 2}, three{LocalTarget{}, "bars", 3};
  const ui::Rect b1{0, 0, 100, 20}, b2{0, 20, 100, 20}, b3{0, 40, 100, 20};
  DraggedAgentRow dragged{LocalTarget{}, "bars", 2, "%2", "C"};
  void SetUp() override {
    rows.agent_rows[LocalTarget{}] = {agent("%1", 1), agent("%2", 2, "%1")};
    sessions.session_windows[{LocalTarget{}, "bars"}] = {{.index = 1, .name = "P"}, {.index = 2, .name = "C"}};
  }
  const Menus& now() { return menus.read(t.app); }
  // Whether the move redrew.
  bool move(const WindowRowRef& row, ui::Rect b, ui::Point p) {
    bool drew = false;
    AgentTree tree{rows, sessions, machines, graphs, "here", "box", nullptr};
    menus.update(t.app, [&](Menus& m, MenusCx& cx) { drew = adopt_drag_moved(m, tree, row, b, b, p, dragged, cx); });
    return drew;
  }
  std::string tip() { return now().drop_tip ? *now().drop_tip->text : "<none>"; }
};

TEST_F(AdoptDrag, EnteringComputesOnceAndLeavingClearsItsOwn) {
  // C over P's row: it already works for P. The right and bottom edges count.
  EXPECT_TRUE(move(one, b1, {100, 20}));
  EXPECT_EQ(tip(), "C already works for P");
  EXPECT_FALSE(now().drop_tip->allowed);
  ASSERT_TRUE(now().drop_target);
  EXPECT_EQ(now().drop_target->pane, "%1");
  for (float x : {1.0f, 50.0f, 99.0f}) EXPECT_FALSE(move(one, b1, {x, 10}));
  // The pointer's own row answers first here, then the row it left: B's tip stays.
  dragged = DraggedAgentRow{LocalTarget{}, "bars", 1, "%1", "P"};
  EXPECT_TRUE(move(two, b2, {10, 30}));
  EXPECT_FALSE(move(one, b1, {10, 30}));
  EXPECT_EQ(now().drop_hover, two);
  EXPECT_EQ(tip(), "C works under P: it would go round");
  EXPECT_TRUE(move(two, b2, {10, 41}));
  EXPECT_FALSE(now().drop_hover);
  EXPECT_EQ(tip(), "<none>");
  // A window no agent leads: the row is the target, without a pane or a tip.
  EXPECT_TRUE(move(three, b3, {10, 50}));
  EXPECT_EQ(now().drop_hover, three);
  ASSERT_TRUE(now().drop_target);
  EXPECT_FALSE(now().drop_target->pane);
  EXPECT_EQ(tip(), "<none>");
}

TEST_F(AdoptDrag, TheDropTakesTheStateOnce) {
  dragged = DraggedAgentRow{LocalTarget{}, "bars", 2, "%2", "C"};
  rows.agent_rows[LocalTarget{}][1].orch.reset();
  move(one, b1, {5, 5});
  EXPECT_EQ(tip(), "Make C a worker of P");
  EXPECT_TRUE(now().drop_tip->allowed);
  std::optional<std::string> first, again;
  menus.update(t.app, [&](Menus& m, MenusCx& cx) {
    first = take_adopt_drop(m, one, cx);
    again = take_adopt_drop(m, one, cx);
  });
  EXPECT_EQ(first, "%1");
  EXPECT_FALSE(again);
  EXPECT_FALSE(now().drop_hover || now().drop_target || now().drop_tip);
}

}  // namespace
