#pragma once
// The agent chart of a terminal pane: a small panel in one corner that
// shows the agents of the window the pane looks at as a tree of who handed
// work to whom, across machines. The workspace hands it the session's graph
// model and what its clicks do; it keeps nothing.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app/shell/graph_model.hpp"
#include "desktop/app/shell/palette.hpp"
#include "desktop/ui/core/app.hpp"

namespace varlith::agent_chart {

// An agent of a pane's chart: its key, kind ("pane", "subagent",
// "teammate"…), session, window, the slug of its machine when it lives on
// another, the key of the row that leads it, and its texts.
struct ChartAgent {
  std::string key, kind, session;
  std::optional<std::int64_t> window;
  std::string slug, parent, label, detail;
};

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

}  // namespace varlith::agent_chart
