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

namespace {

// The overlay's word stands on a pill of its own, opaque, as the graph's
// drop badge does: over the row's icon and index it hides them rather than
// mixing its letters with theirs.
TEST(AdoptDropOverlay, TheWordStandsOnAnOpaquePill) {
  for (bool allowed : {true, false}) {
    ui::test::TestApp t;
    ui::AppWindow& w = t.open(
        [&](ui::AppWindow& win) {
          return ui::div().flex_col().w(ui::px(280)).child(
              ui::div()
                  .flex_row()
                  .justify(ui::Justify::end)
                  .h(ui::px(24))
                  .child(ui::text("index 12").id("index"))
                  .child(drop_target_overlay(allowed, varlith::palette(win.app()))));
        },
        {400, 200});
    auto index = w.bounds_of("index");
    const ui::FrameNode* word = nullptr;
    for (const auto& n : w.nodes())
      if (n.element->kind == ui::ElementKind::text && n.element->text == (allowed ? "Drop here" : "Can't drop"))
        word = &n;
    ASSERT_TRUE(index && word) << allowed;
    const ui::Rect at = word->element->bounds;
    ASSERT_LT(at.x, index->x + index->w) << "the word lies over the row's end";
    ui::Atlas mono(ui::Atlas::Format::alpha8, 512), colour(ui::Atlas::Format::rgba8, 512);
    ui::Scene scene;
    w.draw(scene, mono, colour);
    bool pill = false;
    for (const ui::Instance& i : scene.instances()) {
      bool holds = i.bounds[0] <= at.x && i.bounds[1] <= at.y && i.bounds[0] + i.bounds[2] >= at.x + at.w &&
                   i.bounds[1] + i.bounds[3] >= at.y + at.h;
      if (i.meta[0] == 0 && holds && i.color[3] >= 0.999f) pill = true;
    }
    EXPECT_TRUE(pill) << allowed << "\n" << ui::test::TestApp::dump_scene(scene);
  }
}

}  // namespace
