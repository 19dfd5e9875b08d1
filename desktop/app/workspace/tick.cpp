// The 3 s pass of an active window and its lighter sibling, and the 1 s
// redraw while a subagent runs.
#include <algorithm>

#include "desktop/app/workspace/jobs.hpp"
#include "desktop/app/workspace/status.hpp"
#include "desktop/core/changelog.hpp"

namespace varlith::workspace {

namespace kc = varlith::core;

void workspace_tick(Workspace& ws, std::uint32_t n, Cx& cx) {
  bool even = n % 2 == 0;
  if (n % 10 == 5 && ws.active) sync_tab_terminals(ws, *ws.active, false, cx);
  refresh_local_machine(ws, cx);
  emit_event(ws.model, cx.app(), events::RefreshCiBoard{});
  refresh_unfolded_windows(ws, even, cx);
  poll_layouts(ws, cx);
  auto local = local_target(ws);
  if (even) {
    std::vector<SavedTarget> shown;
    if (local) shown.push_back(LocalTarget{});
    for (auto& tab : ws.tabs)
      if (auto* t = tab.term())
        for (auto& v : t->views)
          if (!is_local(v.machine) && std::find(shown.begin(), shown.end(), v.machine) == shown.end())
            shown.push_back(v.machine);
    for (auto& m : shown)
      run_job(ws, cx, graph_sessions_job(connector_for(ws, m)),
              [m](Workspace& w, kc::Result<kc::answers::GraphSessionList> r, Cx& c) {
                store_graph_summaries(w, m, r, c);
              });
  }
  if (n % 20 == 1 && local) {
    std::optional<kc::ApiTarget> guard;
    if (std::get<LocalReady>(ws.local_agent).version.usageGuard != 0) guard = *local;
    run_job(ws, cx, usage_job(*local), [guard](Workspace& w, kc::Result<kc::usage::Usage> r, Cx& c) {
      apply_usage(w, std::move(r), guard, c);
    });
  }
  if (n % 10 == 1) {
    if (local)
      run_job(ws, cx, metrics_job(*local), [](Workspace& w, kc::Result<kc::metrics::Metrics> r, Cx& c) {
        apply_memory(w, std::move(r), c);
      });
    check_machine_health(ws, cx);
  }
  if (n % 20 == 2) emit_event(ws.model, cx.app(), events::CheckMachineVersions{});
  // The versions are read afresh now and then; nothing is redrawn for it.
  if (n % 20 == 0)
    write_model(cx.app(), ws.model.machines, [](model::Machines& m) {
      m.machines.clear();
      return false;
    });
  if (ws.ui_mode) refresh_active_tab_panes(ws, cx);
  else refresh_session_state(ws, cx);
  if (n % 10 == 0 || (even && ws.model.machines.read(cx.app()).offline)) refresh_machines(ws, cx);
}

void inactive_tick(Workspace&, Cx&) {}

void store_graph_summaries(Workspace& ws, const SavedTarget& machine,
                           const kc::Result<kc::answers::GraphSessionList>& r, Cx& cx) {
  const model::Graphs& known = ws.model.graphs.read(cx.app());
  bool was = known.graph_read.contains(machine);
  std::map<std::pair<SavedTarget, std::string>, kc::graph::GraphSummary> next;
  for (auto& [key, sum] : known.graph_summaries)
    if (key.first != machine) next.emplace(key, sum);
  if (r)
    for (auto& s : r->sessions) next[{machine, s.session}] = s;
  auto same = [](const kc::graph::GraphSummary& a, const kc::graph::GraphSummary& b) {
    return a.nodes == b.nodes && a.edges == b.edges && a.working == b.working && a.waiting == b.waiting;
  };
  bool changed = was != bool(r) || next.size() != known.graph_summaries.size();
  for (auto it = next.begin(); !changed && it != next.end(); ++it) {
    auto old = known.graph_summaries.find(it->first);
    changed = old == known.graph_summaries.end() || !same(old->second, it->second);
  }
  write_model(cx.app(), ws.model.graphs, [&](model::Graphs& m) {
    if (r) m.graph_read.insert(machine);
    else m.graph_read.erase(machine);
    m.graph_summaries = std::move(next);
    return changed;
  });
  if (changed) cx.notify();
}

void redraw_tick(Workspace& ws, Cx& cx) {
  for (auto& [machine, panes] : ws.model.agent_rows.read(cx.app()).agent_rows)
    for (auto& p : panes)
      if (p.subagents)
        for (auto& item : p.subagents->items)
          if (item.state == "running") {
            cx.notify();
            return;
          }
}

std::optional<bool> version_is_newer(std::string_view running, std::string_view seen) {
  auto a = kc::parse_release_version(running), b = kc::parse_release_version(seen);
  if (!a || !b) return std::nullopt;
  return *a > *b;
}

}  // namespace varlith::workspace
