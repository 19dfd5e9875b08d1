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
  if (!machine_state(ws, cx.app()).take_agent_rows(machine, std::move(rows))) return false;
  AgentTree tree = agent_tree_of(ws, cx.app());
  AgentLabels::publish(agent_label_table(tree));
  const bool ready = ws.machine.ready() != nullptr;
  for (auto& machine : graph_tabs_of(ws.group.tabs)) {
    auto [own_slug, agents] = all_machine_agents(tree, ready, machine);
    emit_event(ws.model, cx.app(), events::GraphInput{machine, std::move(own_slug), std::move(agents)});
  }
  cx.notify();
  return true;
}

}  // namespace varlith::workspace
