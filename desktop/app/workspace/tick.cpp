// The 3 s pass of an active window and its lighter sibling, and the 1 s
// redraw while a subagent runs.
#include <algorithm>

#include "desktop/app/workspace/flow_host.hpp"
#include "desktop/app/workspace/jobs.hpp"
#include "desktop/app/workspace/upgrade.hpp"
#include "desktop/core/changelog.hpp"

namespace varlith::workspace {

namespace kc = varlith::core;

void workspace_tick(Workspace& ws, std::uint32_t n, Cx& cx) {
  bool even = n % 2 == 0;
  if (n % 10 == 5 && ws.group.active) sync_tab_terminals(ws.group, *ws.group.active, false, cx);
  refresh_local_machine(ws, cx);
  emit_event(ws.model, cx.app(), events::RefreshCiBoard{});
  refresh_unfolded_windows(ws, even, cx);
  poll_layouts(ws, cx);
  auto local = ws.machine.local_target();
  MachineState state = machine_state(ws, cx.app());
  if (even) {
    std::vector<SavedTarget> shown;
    if (local) shown.push_back(LocalTarget{});
    for (auto& tab : ws.group.tabs)
      if (auto* t = tab.term())
        for (auto& v : t->views)
          if (!is_local(v.machine) && std::find(shown.begin(), shown.end(), v.machine) == shown.end())
            shown.push_back(v.machine);
    if (state.forget_graphs_except(shown)) cx.notify();
    for (auto& m : shown)
      run_job(ws, cx, graph_sessions_job(ws.machine.connector_for(m)),
              [m](Workspace& w, kc::Result<kc::answers::GraphSessionList> r, Cx& c) {
                apply_graph_summaries(w, m, r, c);
              });
  }
  // Usage is read once a minute; until a read brings a figure (the agent
  // may still be starting, or not have read its accounts yet) every pass
  // asks again, so the first figures come seconds after they exist.
  const bool no_figures = !state.usage_has_figures();
  if ((n % 20 == 1 || no_figures) && local) {
    std::optional<kc::ApiTarget> guard;
    if (ws.machine.ready()->version.usageGuard != 0) guard = *local;
    run_job(ws, cx, usage_job(*local), [guard](Workspace& w, kc::Result<kc::usage::Usage> r, Cx& c) {
      machine_state(w, c.app()).take_usage(std::move(r), guard, w.account.signed_in_as.has_value());
    });
  }
  if (n % 10 == 1) {
    if (local)
      run_job(ws, cx, metrics_job(*local), [](Workspace& w, kc::Result<kc::metrics::Metrics> r, Cx& c) {
        machine_state(w, c.app()).take_memory(std::move(r));
      });
    check_machine_health(ws, cx);
  }
  if (n % 20 == 2) {
    emit_event(ws.model, cx.app(), events::CheckMachineVersions{});
    Hosted<upgrades::UpgradeHost> h{ws, cx};
    ws.upgrade.check_machine_versions(h);
  }
  // The versions are read afresh now and then; nothing is redrawn for it.
  if (n % 20 == 0) state.forget_versions();
  if (ws.ui_mode) refresh_active_tab_panes(ws, cx);
  else refresh_session_state(ws, cx);
  if (n % 10 == 0 || (even && ws.model.machines.read(cx.app()).offline)) refresh_machines(ws, cx);
}

void inactive_tick(Workspace&, Cx&) {}

void apply_graph_summaries(Workspace& ws, const SavedTarget& machine,
                           const kc::Result<kc::answers::GraphSessionList>& r, Cx& cx) {
  std::set<std::string> shown;
  for (auto& tab : ws.group.tabs)
    if (auto* t = tab.term())
      for (auto& v : t->views)
        if (!v.local_shell && v.machine == machine) shown.insert(v.session);
  auto taken = machine_state(ws, cx.app()).take_graph_summaries(machine, r, shown);
  if (taken.ignored) return;
  if (taken.changed) cx.notify();
  for (auto& session : shown)
    run_job(ws, cx, session_graph_job(ws.machine.connector_for(machine), session),
            [machine, session](Workspace& w, kc::Result<kc::graph::Graph> g, Cx& c) {
              apply_session_graph(w, machine, session, std::move(g), c);
            });
}

void apply_session_graph(Workspace& ws, const SavedTarget& machine, const std::string& session,
                         kc::Result<kc::graph::Graph> r, Cx& cx) {
  if (machine_state(ws, cx.app()).take_session_graph(machine, session, std::move(r))) cx.notify();
}

void redraw_tick(Workspace& ws, Cx& cx) {
  if (machine_state(ws, cx.app()).subagent_running()) cx.notify();
}

}  // namespace varlith::workspace
