// Each machine's agent rows as the model keeps them, and what follows from
// a change: the process's label table and the graph tabs' input.
#include <algorithm>

#include "desktop/app/shell/pane_refs.hpp"
#include "desktop/app/shell/tips.hpp"
#include "desktop/app/workspace/workspace.hpp"

namespace varlith::workspace {

namespace kc = varlith::core;

namespace {

std::string local_slug_of(const Workspace& ws) {
  if (auto* r = std::get_if<LocalReady>(&ws.local_agent)) return r->version.slug;
  return {};
}

std::string machine_name_of(const Workspace& ws, const SavedTarget& machine) {
  if (auto* r = std::get_if<RemoteTarget>(&machine)) return r->name;
  return this_machine_name(ws);
}

bool account_machine_online(const kc::machines::Machine& m) {
  bool up = m.status.state == "online" || (m.status.state.empty() && m.online);
  return up && m.status.tunnel != "down";
}

bool machine_online(const Workspace& ws, const ui::App& app, const SavedTarget& machine) {
  auto* remote = std::get_if<RemoteTarget>(&machine);
  if (!remote) return std::holds_alternative<LocalReady>(ws.local_agent);
  for (auto& m : ws.model.machines.read(app).account_machines)
    if (m.slug == remote->slug) return account_machine_online(m);
  return false;
}

}  // namespace

std::map<std::string, std::string> pane_labels_of(const Workspace& ws, const ui::App& app, const SavedTarget& machine,
                                                  const std::vector<kc::agents::AgentPane>& rows) {
  AgentTree tree = agent_tree_of(ws, app);
  std::map<std::string, std::string> out;
  for (auto& r : rows) out[r.id] = pane_display_name(tree, PaneRef{machine, r.id});
  return out;
}

void publish_agent_labels(const Workspace& ws, const ui::App& app) {
  // Built whole before the swap, so readers never wait on it.
  std::map<std::string, std::string> table;
  std::string here = clean_label(this_machine_name(ws));
  std::string local_slug = local_slug_of(ws);
  for (auto& m : ws.model.machines.read(app).account_machines) table[m.slug] = clean_label(m.name);
  AgentTree tree = agent_tree_of(ws, app);
  for (auto& [machine, rows] : ws.model.agent_rows.read(app).agent_rows) {
    auto* remote = std::get_if<RemoteTarget>(&machine);
    std::string slug = remote ? remote->slug : local_slug;
    if (slug.empty()) continue;
    std::string name = remote ? clean_label(remote->name) : here;
    for (auto& r : rows)
      table[slug + "/" + r.id] = name + " · " + clean_label(pane_display_name(tree, PaneRef{machine, r.id}));
  }
  AgentLabels::publish(std::move(table));
}

std::pair<std::string, std::vector<model::MachineAgents>> all_machine_agents(const Workspace& ws, const ui::App& app,
                                                                             const SavedTarget& own) {
  std::string local_slug = local_slug_of(ws);
  auto* own_remote = std::get_if<RemoteTarget>(&own);
  std::string own_slug = own_remote ? own_remote->slug : local_slug;
  std::vector<model::MachineAgents> out;
  for (auto& [machine, rows] : ws.model.agent_rows.read(app).agent_rows) {
    if (machine == own) continue;
    auto* remote = std::get_if<RemoteTarget>(&machine);
    if (!remote && local_slug.empty()) continue;
    out.push_back({remote ? remote->slug : local_slug, machine_name_of(ws, machine), machine_online(ws, app, machine),
                   rows, pane_labels_of(ws, app, machine, rows)});
  }
  std::stable_sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.slug < b.slug; });
  return {own_slug, std::move(out)};
}

std::vector<RemoteTarget> online_remote_machines(const Workspace& ws, const ui::App& app) {
  std::string here = local_slug_of(ws);
  std::vector<RemoteTarget> out;
  for (auto& m : ws.model.machines.read(app).account_machines)
    if (account_machine_online(m) && m.slug != here) out.push_back(RemoteTarget{m.slug, m.name});
  return out;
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
  publish_agent_labels(ws, cx.app());
  for (auto& tab : ws.tabs)
    if (auto* g = std::get_if<kind::Graph>(&tab.kind)) {
      auto [own_slug, agents] = all_machine_agents(ws, cx.app(), g->machine);
      emit_event(ws.model, cx.app(), events::GraphInput{g->machine, std::move(own_slug), std::move(agents)});
    }
  cx.notify();
  return true;
}

}  // namespace varlith::workspace
