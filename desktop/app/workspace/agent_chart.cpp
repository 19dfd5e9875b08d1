/*
 * Joins the graph stored for a session with the window's agent tree into one model, and draws it
 * as the chart of a pane. Nothing is fetched here: without a stored graph there is no chart.
 * Clicks come back through a weak handle to the workspace's chart handlers.
 */
#include "desktop/app/workspace/agent_chart.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "desktop/app/shell/machine_agents.hpp"
#include "desktop/app/shell/motion.hpp"
#include "desktop/app/shell/sidebar_marks.hpp"
#include "desktop/app/shell/themes.hpp"
#include "desktop/app/shell/tips.hpp"
#include "desktop/app/shell/words.hpp"
#include "desktop/app/workspace/frame.hpp"
#include "desktop/app/workspace/row_listeners.hpp"

namespace varlith::workspace {

namespace {

// The agent the pane itself shows.
std::string own_agent(const TabView& v) {
  // The order decides: a sub view's key wins over a chat's, and the active pane counts only when
  // neither is there. With none of them the result is empty.
  if (auto* sub = v.sub_view()) return sub->key;
  if (auto* c = v.chat()) return c->key;
  return v.active_pane.value_or("");
}

}  // namespace

std::optional<Graph> session_agent_model(const Workspace& ws, const SavedTarget& machine, const std::string& session,
                                         const ui::App& app) {
  const auto& graphs = ws.model.graphs.read(app).graphs;
  auto it = graphs.find({machine, session});
  if (it == graphs.end()) return std::nullopt;
  AgentTree tree = agent_tree_of(ws, app);
  auto [own, machines] = all_machine_agents(tree, std::holds_alternative<LocalReady>(ws.local_agent), machine);
  return build_graph_model(it->second, own, machines);
}

std::optional<ui::Element> render_agent_chart(Workspace& ws, ui::WeakEntity<Workspace> weak, const TabView& v,
                                              ui::AppWindow& window, const Palette& p) {
  ui::App& app = window.app();
  if (!settings(app).agentChart || v.local_shell) return std::nullopt;
  // The chart is given the window's own index, not its position in the list: with windows 1 and 3
  // and the second active, it gets 3.
  auto active = std::find_if(v.windows.begin(), v.windows.end(), [](const auto& w) { return w.active; });
  if (active == v.windows.end()) return std::nullopt;
  auto model = session_agent_model(ws, v.machine, v.session, app);
  if (!model) return std::nullopt;
  // The listeners can run after this call has returned, so they hold the weak handle and a copy of
  // the view's id, not ws or v.
  agent_chart::ChartActions actions{
      .head = [weak](ui::App& a) { weak.update(a, [](Workspace& w, Cx& cx) { chart_head_clicked(w, cx); }); },
      .row = [weak, id = v.id](ui::App& a, const ChartAgent& agent, const std::vector<ChartAgent>& all) {
        weak.update(a, [&](Workspace& w, Cx& cx) { chart_row_clicked(w, id, agent, all, cx); });
      }};
  return agent_chart::render_agent_chart(
      *model, {.view = v.id, .window = active->index, .folded = ws.chart_folded, .own = own_agent(v)}, std::move(actions),
      window, p);
}

}  // namespace varlith::workspace
