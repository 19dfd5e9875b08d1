// The agent chart of a pane: the tree the rows walk (the row limit, a node
// linked twice, a link through an id without a node, placement by parent),
// when the chart shows, its rows' indents and role texts, and the corner
// handle, and the head that folds every chart of the window.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "desktop/app/shell/themes.hpp"
#include "desktop/app/testkit/workspace.hpp"
#include "desktop/app/views/agent_chart/agent_chart.hpp"
#include "desktop/app/workspace/frame.hpp"

namespace agent_chart_test {

using namespace varlith;
using namespace varlith::workspace;
namespace kc = varlith::core;
namespace st = varlith::core::state;
using agent_chart::chart_rows;
using agent_chart::ChartRow;
using agent_chart::kChartRows;

GraphNode node(std::string id, std::int64_t window, std::string kind = "pane", std::string parent = "") {
  GraphNode n;
  n.id = std::move(id);
  n.kind = std::move(kind);
  n.window = window;
  n.label = n.id;
  n.parent = std::move(parent);
  n.state = "idle";
  return n;
}
std::string shape(const std::vector<ChartRow>& rows) {
  std::string out;
  for (auto& r : rows) out += fmt::format("{}{} ", std::string(r.depth, '.'), r.node.id);
  return out;
}

TEST(ChartCorner, TheMoveTipNamesTheCornerItGoesTo) {
  EXPECT_EQ(agent_chart::chart_move_tip(agent_chart::ChartCorner::top_left),
            "At the top left. Click to move it to the top right.");
  EXPECT_EQ(agent_chart::chart_move_tip(agent_chart::ChartCorner::bottom_left),
            "At the bottom left. Click to move it to the top left.");
}

TEST(ChartRows, TheWalkPlacesEachNodeOnceWithinTheLimit) {
  Graph g{"s", {node("%1", 1), node("%2", 2), node("%3", 3), node("%4", 4), node("%1/a", 0, "subagent", "%1"), node("%9", 2)},
          {}};
  g.edges = {{"%1", "%2", "orch"}, {"%1", "ghost", "orch"}, {"ghost", "%3", "orch"}, {"ghost", "%4", "orch"},
             {"%2", "%3", "orch"}};
  // %3 is linked twice: it stands at its first place, under %2; "ghost"
  // names no node and adds no row, but %4 below it does. %9 is in another
  // window than the roots' and under nobody.
  EXPECT_EQ(shape(chart_rows(g, 1)), "%1 .%2 ..%3 ..%4 .%1/a ");
  EXPECT_EQ(shape(chart_rows(g, 2)), "%9 ");
  Graph wide{"s", {node("%0", 1)}, {}};
  for (int i = 1; i <= 60; i++) {
    wide.nodes.push_back(node(fmt::format("%{}", i), 2));
    wide.edges.push_back({"%0", fmt::format("%{}", i), "orch"});
  }
  EXPECT_EQ(chart_rows(wide, 1).size(), kChartRows);
  // Links that go round end.
  Graph loop{"s", {node("%1", 1), node("%2", 1, "pane", "%1")}, {{"%2", "%1", "orch"}, {"%1", "%2", "orch"}}};
  EXPECT_EQ(chart_rows(loop, 1).size(), 0u);  // neither is top-level
}

struct Chart : desk_test::BareWorkspace {
  std::uint32_t id = 0;
  void prepare(Workspace& ws) override {
    ws.tabs_restored = true;
    ws.run_offline = true;
  }
  void SetUp() override {
    agent_chart::register_agent_chart(t.app);
    BareWorkspace::SetUp();
    with([&](Workspace& ws, Cx& cx) {
      host_views(ws, cx);
      TermContent c;
      c.views.push_back(new_terminal_view(ws, LocalTarget{}, "bars", cx));
      id = c.views.back().id;
      c.views.back().windows = {{.index = 1, .name = "P", .active = true}, {.index = 2, .name = "C"}};
      c.focused = id;
      c.layout = SplitNode::of(id);
      ws.group.tabs.push_back(Tab{term_tab_id(ws.group.next_tab_id++), std::move(c)});
      ws.group.active = ws.group.tabs.size() - 1;
    });
  }
  void graph(Graph g) {
    with([&](Workspace& ws, Cx&) { poke(ws.model.graphs).graphs[{LocalTarget{}, "bars"}] = std::move(g); });
  }
  bool shown(const std::string& which) { return w->find(which) != nullptr; }
  std::string chart() { return fmt::format("chart-{}", id); }
};

TEST_F(Chart, ShownForATreeOnlyWithItsRowsAndCorner) {
  graph(Graph{"bars", {node("%1", 1)}, {}});
  EXPECT_FALSE(shown(chart()));  // one agent, nothing below it
  Graph g{"bars", {node("%1", 1)}, {}};
  std::string parent = "%1";
  for (int d = 2; d <= 7; d++) {
    g.nodes.push_back(node(fmt::format("%{}", d), 2));
    g.edges.push_back({parent, fmt::format("%{}", d), "orch"});
    parent = fmt::format("%{}", d);
  }
  g.nodes.back().machine = "studio";
  g.nodes.back().machine_name = "Studio";
  graph(g);
  ASSERT_TRUE(shown(chart()));
  EXPECT_FALSE(shown(fmt::format("chart-{}-7", id)));
  // Depth 6 is indented as depth 4: 56 px.
  const auto* deep = w->find(fmt::format("chart-{}-6", id));
  ASSERT_NE(deep, nullptr);
  EXPECT_EQ(deep->element->style.padding.left.value, 56.0f);
  EXPECT_EQ(w->find(fmt::format("chart-{}-1", id))->element->style.padding.left.value, 20.0f);
  EXPECT_EQ(w->find(fmt::format("chart-head-{}", id))->element->children.size(), 3u);  // no working dot and count
  EXPECT_FALSE(w->find(chart())->element->style.top.is_auto());

  with([&](Workspace&, Cx& cx) { update_settings(cx.app(), [](Settings& s) { s.agentChartCorner = st::Corner::BottomLeft; }); });
  ASSERT_TRUE(t.click(fmt::format("chart-move-{}", id), w));
  t.run_until_idle();
  EXPECT_EQ(settings(t.app).agentChartCorner, st::Corner::TopLeft);
  with([&](Workspace&, Cx& cx) { update_settings(cx.app(), [](Settings& s) { s.agentChart = false; }); });
  EXPECT_FALSE(shown(chart()));
}

TEST_F(Chart, ItsHeadFoldsItToTheHead) {
  Graph g{"bars", {node("%1", 1), node("%2", 1, "pane", "%1")}, {}};
  g.edges = {{"%1", "%2", "orch"}};
  graph(g);
  ASSERT_TRUE(shown(fmt::format("chart-{}-1", id)));
  ASSERT_TRUE(t.click(fmt::format("chart-head-{}", id), w));
  t.run_until_idle();
  EXPECT_TRUE(shown(chart()));
  EXPECT_FALSE(shown(fmt::format("chart-{}-1", id)));
  ASSERT_TRUE(t.click(fmt::format("chart-head-{}", id), w));
  t.run_until_idle();
  EXPECT_TRUE(shown(fmt::format("chart-{}-1", id)));
}

// A worker adopted from another session of this machine is named by that
// session's window, not by an index that reads as one of this session.
TEST_F(Chart, AWorkerOfAnotherSessionIsNamedByItsSession) {
  Graph g{"bars", {node("%1", 1), node("%7", 0, "pane", "%1"), node("%8", 2, "pane", "%1")}, {}};
  g.nodes[1].session = "other";
  g.edges = {{"%1", "%7", "orch"}, {"%1", "%8", "orch"}};
  graph(g);
  ASSERT_TRUE(shown(chart()));
  auto texts = [&](int row) {
    std::vector<std::string> out;
    std::function<void(const ui::Element&)> walk = [&](const ui::Element& e) {
      if (e.kind == ui::ElementKind::text) out.push_back(e.text);
      for (auto& c : e.children) walk(c);
    };
    const auto* r = w->find(fmt::format("chart-{}-{}", id, row));
    if (r) walk(*r->element);
    return out;
  };
  auto has = [](const std::vector<std::string>& all, const std::string& s) {
    return std::find(all.begin(), all.end(), s) != all.end();
  };
  EXPECT_TRUE(has(texts(1), "other · window 0")) << fmt::format("{}", fmt::join(texts(1), "|"));
  EXPECT_FALSE(has(texts(1), "window 0"));
  EXPECT_TRUE(has(texts(2), "window 2")) << fmt::format("{}", fmt::join(texts(2), "|"));
}

}  // namespace agent_chart_test
