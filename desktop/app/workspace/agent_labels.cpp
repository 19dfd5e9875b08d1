// A machine's agent rows taken into the model, and what follows from a
// change: the process's label table and the graph tabs' input.
#include "desktop/app/model/machine_agents.hpp"
#include "desktop/app/workspace/workspace.hpp"

namespace varlith::workspace {

namespace kc = varlith::core;

void publish_agent_labels(const Workspace& ws, const ui::App& app) {
  // Built whole before the swap, so readers never wait on it.
  AgentLabels::publish(agent_label_table(agent_tree_of(ws, app)));
}

bool apply_agent_rows(Workspace& ws, const SavedTarget& machine, std::vector<kc::agents::AgentPane> rows, Cx& cx) {
  // Every field of every row, in order: a reordered answer, or one whose
  // subagents or prompt moved on, is a change.
  const auto& known = ws.model.agent_rows.read(cx.app()).agent_rows;
  if (auto it = known.find(machine); it != known.end() && it->second == rows) return false;
  write_model(cx.app(), ws.model.agent_rows, [&](model::AgentRows& m) {
    m.agent_rows[machine] = std::move(rows);
    return true;
  });
  AgentTree tree = agent_tree_of(ws, cx.app());
  AgentLabels::publish(agent_label_table(tree));
  const bool ready = std::holds_alternative<LocalReady>(ws.machine.local_agent);
  for (auto& machine : graph_tabs_of(ws.group.tabs)) {
    auto [own_slug, agents] = all_machine_agents(tree, ready, machine);
    emit_event(ws.model, cx.app(), events::GraphInput{machine, std::move(own_slug), std::move(agents)});
  }
  cx.notify();
  return true;
}

}  // namespace varlith::workspace
