/*
 * Joins the model's tables to answer questions about agent rows. The link between rows is the text
 * in orch->parent, which split_machine_pane takes apart into an optional machine slug and a pane
 * id: worker_coordinator follows it from a worker upwards, and reports_to tests it for a given
 * coordinator. The functions in internal return pointers into the model, from which the public
 * ones make their copies. Nothing here changes the tree.
 */
#include "desktop/app/shell/agent_tree.hpp"

#include <algorithm>

namespace varlith {

namespace {

const std::vector<AgentPane>* rows_of(const AgentTree& tree, const SavedTarget& machine) {
  auto it = tree.rows.agent_rows.find(machine);
  return it == tree.rows.agent_rows.end() ? nullptr : &it->second;
}

// The window rows last read for the session: the sidebar's, else those of
// a view that shows it.
const std::vector<varlith::core::mux::WindowInfo>* window_rows_of(const AgentTree& tree, const SavedTarget& machine,
                                                                  const std::string& session) {
  // The sidebar's entry wins even when its list is empty. view_windows may be unset, and calling
  // an empty std::function would throw.
  const auto& listed = tree.sessions.session_windows;
  if (auto it = listed.find({machine, session}); it != listed.end()) return &it->second;
  return tree.view_windows ? tree.view_windows(machine, session) : nullptr;
}

// Whether machine_ref_for_slug of the slug is that machine, without making one.
bool names_machine(const AgentTree& tree, std::string_view slug, const SavedTarget& m) {
  // Keeps the order of machine_ref_for_slug: this machine first, then the first account machine
  // with the slug. If the two differed, reports_to and worker_coordinator would disagree about the
  // same worker.
  if (!tree.local_slug.empty() && tree.local_slug == slug) return std::holds_alternative<LocalTarget>(m);
  for (auto& a : tree.machines.account_machines)
    if (a.slug == slug) {
      auto* remote = std::get_if<RemoteTarget>(&m);
      // The name counts too, as machine_ref_for_slug builds its target from both fields.
      return remote && remote->slug == a.slug && remote->name == a.name;
    }
  return false;
}

bool is_worker(const AgentPane& row) { return row.orch && row.orch->role == "worker" && !row.orch->parent.empty(); }

}  // namespace

std::optional<SavedTarget> machine_ref_for_slug(const AgentTree& tree, std::string_view slug) {
  // Without the empty test, an empty slug would match this machine before its own slug is known.
  if (!tree.local_slug.empty() && tree.local_slug == slug) return LocalTarget{};
  for (auto& m : tree.machines.account_machines)
    if (m.slug == slug) return RemoteTarget{m.slug, m.name};
  return std::nullopt;
}

std::optional<PaneRef> worker_coordinator(const AgentTree& tree, const SavedTarget& machine, const AgentPane& row) {
  if (!is_worker(row)) return std::nullopt;
  MachinePane parts = split_machine_pane(row.orch->parent);
  // A parent without a slug means a pane on the worker's own machine.
  if (!parts.machine) return PaneRef{machine, std::string(parts.pane)};
  auto at = machine_ref_for_slug(tree, *parts.machine);
  if (!at) return std::nullopt;
  return PaneRef{*at, std::string(parts.pane)};
}

std::vector<MachineRow> find_workers_of(const AgentTree& tree, const PaneRef& coordinator) {
  std::vector<MachineRow> out;
  for (auto& w : internal::workers_at(tree, coordinator)) out.push_back({*w.machine, *w.row});
  return out;
}

std::string pane_display_name(const AgentTree& tree, const PaneRef& pane) {
  const auto* rows = rows_of(tree, pane.machine);
  if (!rows) return pane.pane;
  // The row is needed first: it holds the session and window index by which the window's name is
  // found. A window without a name falls through to the row's own names.
  auto row = std::find_if(rows->begin(), rows->end(), [&](const AgentPane& r) { return r.id == pane.pane; });
  if (row == rows->end()) return pane.pane;
  if (const auto* windows = window_rows_of(tree, pane.machine, row->session))
    for (auto& w : *windows)
      if (w.index == row->window && !w.name.empty()) return w.name;
  if (row->orch && !row->orch->name.empty()) return row->orch->name;
  if (!row->title.empty()) return row->title;
  return pane.pane;
}

std::string machine_display_name(const AgentTree& tree, const SavedTarget& machine) {
  if (std::holds_alternative<LocalTarget>(machine)) return tree.local_name;
  auto& r = std::get<RemoteTarget>(machine);
  return r.name.empty() ? r.slug : r.name;
}

std::optional<CoordinatorLabel> coordinator_label(const AgentTree& tree, const SavedTarget& machine,
                                                  const AgentPane& row) {
  if (!is_worker(row)) return std::nullopt;
  auto coordinator = worker_coordinator(tree, machine, row);
  // The slug is unknown, so the label comes from the parent text alone and no machine is named.
  if (!coordinator) return CoordinatorLabel{display_name_of(row.orch->parent), std::nullopt};
  CoordinatorLabel out{pane_display_name(tree, *coordinator), std::nullopt};
  if (!(coordinator->machine == machine)) out.machine = machine_display_name(tree, coordinator->machine);
  return out;
}

std::optional<AgentPane> window_lead_pane(const AgentTree& tree, const SavedTarget& machine, std::string_view session,
                                          std::int64_t window) {
  if (const AgentPane* lead = internal::lead_row(tree, machine, session, window)) return *lead;
  return std::nullopt;
}

std::optional<std::size_t> team_size_of(const AgentTree& tree, const SavedTarget& machine, const AgentPane& row) {
  // A row without a parent of its own gets no size, even if workers report to it.
  if (!row.orch || row.orch->parent.empty()) return std::nullopt;
  auto workers = internal::workers_at(tree, PaneRef{machine, row.id});
  if (workers.empty()) return std::nullopt;
  if (auto g = tree.graphs.graphs.find({machine, row.session}); g != tree.graphs.graphs.end())
    for (auto& node : g->second.nodes)
      if (node.id == row.id) {
        // A count from the graph is preferred to counting rows: with 5 members there and 3 worker
        // rows the result is 5. With no lead or a count of 0 the loop ends and the result is 3.
        if (auto* lead = node.team.lead(); lead && lead->members != 0) return lead->members;
        break;
      }
  return workers.size();
}

std::vector<MachineRow> all_pane_rows_sorted(const AgentTree& tree) {
  std::vector<std::pair<std::string, const SavedTarget*>> machines;
  // The key is empty for this machine and "~" plus the name for others, so "" sorts before
  // "~alpha" and "~beta". The "~" also keeps a machine with an empty name behind this one.
  for (auto& [machine, rows] : tree.rows.agent_rows)
    machines.push_back({std::holds_alternative<LocalTarget>(machine) ? std::string() : "~" + machine_display_name(tree, machine), &machine});
  // Stable, so machines with equal names keep the order of the rows table.
  std::stable_sort(machines.begin(), machines.end(), [](auto& a, auto& b) { return a.first < b.first; });
  std::vector<MachineRow> out;
  for (auto& [_, machine] : machines)
    for (auto& row : tree.rows.agent_rows.at(*machine)) out.push_back({*machine, row});
  return out;
}

namespace internal {

const AgentPane* lead_row(const AgentTree& tree, const SavedTarget& machine, std::string_view session,
                          std::int64_t window) {
  const auto* rows = rows_of(tree, machine);
  if (!rows) return nullptr;
  const AgentPane *first = nullptr, *lead = nullptr;
  for (auto& r : *rows) {
    if (r.session != session || r.window != window || r.agent.empty()) continue;
    // An orchestration record ends the search at once, even after a lead was seen: for the rows
    // plain, lead, orchestrated the third is returned, and without it the second.
    if (r.orch) return &r;
    if (!first) first = &r;
    if (!lead && r.team && r.team->role == "lead") lead = &r;
  }
  return lead ? lead : first;
}

std::vector<RowAt> workers_at(const AgentTree& tree, const PaneRef& coordinator) {
  // Searches every machine, as a worker may run on another one than its coordinator. The results
  // point into the model's rows.
  std::vector<RowAt> out;
  for (auto& [machine, rows] : tree.rows.agent_rows)
    for (auto& row : rows)
      if (reports_to(tree, machine, row, coordinator)) out.push_back({&machine, &row});
  return out;
}

bool reports_to(const AgentTree& tree, const SavedTarget& machine, const AgentPane& row, const PaneRef& coordinator) {
  // Every parent ends with its pane id: most rows are told apart there.
  if (!is_worker(row) || !std::string_view(row.orch->parent).ends_with(coordinator.pane)) return false;
  MachinePane parts = split_machine_pane(row.orch->parent);
  if (parts.pane != coordinator.pane) return false;
  if (!parts.machine) return machine == coordinator.machine;
  return names_machine(tree, *parts.machine, coordinator.machine);
}

}  // namespace internal

}  // namespace varlith
