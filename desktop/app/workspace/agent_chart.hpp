#pragma once
// The agent chart of a terminal pane: a small panel in one corner that
// shows the agents of the window the pane looks at as a tree of who handed
// work to whom, across machines. Drawn every frame from the session's
// graph and every machine's agent rows; it keeps nothing but the window's
// fold flag.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app/shell/graph_model.hpp"
#include "desktop/app/views/agent_chart/agent_chart.hpp"
#include "desktop/app/workspace/workspace.hpp"

namespace varlith::workspace {

// The graph model of the machine's session, from the graph last read for it;
// none when it was never read.
std::optional<Graph> session_agent_model(const Workspace& ws, const SavedTarget& machine, const std::string& session,
                                         const ui::App& app);

using agent_chart::chart_rows;
using agent_chart::ChartRow;
using agent_chart::kChartRows;

// The chart of the view's active window, or none where there is no tree
// to show or the setting hides every chart.
std::optional<ui::Element> render_agent_chart(Workspace& ws, ui::WeakEntity<Workspace> weak, const TabView& v,
                                              ui::AppWindow& window, const Palette& p);

}  // namespace varlith::workspace
