#pragma once
// The agent chart of a terminal pane: a small panel in one corner that
// shows the agents of the window the pane looks at as a tree of who handed
// work to whom, across machines, drawn from the session's graph model. It
// registers as a pane decoration and keeps only the fold of the window's
// charts.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app/model/graph_model.hpp"
#include "desktop/app/shell/palette.hpp"
#include "desktop/app/workspace/api/pane_decoration.hpp"
#include "desktop/ui/core/app.hpp"

namespace varlith::agent_chart {

// An agent of a pane's chart, as the pane it is drawn over takes it back.
using ChartAgent = workspace::api::PaneAgent;

enum class ChartCorner : std::uint8_t { top_right, top_left, bottom_right, bottom_left };
std::string chart_move_tip(ChartCorner c);

// One row of the chart: its depth in the tree and the node.
struct ChartRow {
  std::uint32_t depth = 0;
  GraphNode node;
};
inline constexpr std::size_t kChartRows = 40;
// The trees of the top-level agents of the window, depth first, each node
// once, at most 40 rows.
std::vector<ChartRow> chart_rows(const Graph& model, std::int64_t window);

struct ChartInput {
  std::uint32_t view = 0;   // the pane's view id, in the element ids
  std::int64_t window = 0;  // the active window's index
  bool folded = false;      // every chart shows its head only
  std::string own;          // the agent the pane itself shows
};
struct ChartActions {
  std::function<void(ui::App&)> head;
  // The row's agent, with every agent of the chart.
  std::function<void(ui::App&, const ChartAgent&, const std::vector<ChartAgent>&)> row;
};
// The chart, or none where the window has no tree to show.
std::optional<ui::Element> render_agent_chart(const Graph& model, const ChartInput& in, ChartActions actions,
                                              ui::AppWindow& window, const Palette& p);

// The chart over every terminal pane of a window, from its session's graph
// as the window last read it; its head folds every chart of the window.
void register_agent_chart(ui::App& app);

}  // namespace varlith::agent_chart
