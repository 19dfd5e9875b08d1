// The 3 s pass of an active window and its lighter sibling, and the 1 s
// redraw while a subagent runs.
#include <algorithm>

#include "desktop/app/workspace/jobs.hpp"
#include "desktop/app/workspace/status.hpp"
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
  if (even) {
    std::vector<SavedTarget> shown;
    if (local) shown.push_back(LocalTarget{});
    for (auto& tab : ws.group.tabs)
      if (auto* t = tab.term())
        for (auto& v : t->views)
          if (!is_local(v.machine) && std::find(shown.begin(), shown.end(), v.machine) == shown.end())
            shown.push_back(v.machine);
    // What machines no tab follows any more told is dropped with them.
    auto unfollowed = [&](const SavedTarget& m) { return std::find(shown.begin(), shown.end(), m) == shown.end(); };
    const model::Graphs& known = ws.model.graphs.read(cx.app());
    bool stale = std::any_of(known.graph_read.begin(), known.graph_read.end(), unfollowed) ||
                 std::any_of(known.graph_summaries.begin(), known.graph_summaries.end(),
                             [&](const auto& e) { return unfollowed(e.first.first); });
    if (stale) {
      write_model(cx.app(), ws.model.graphs, [&](model::Graphs& g) {
        std::erase_if(g.graph_read, unfollowed);
        std::erase_if(g.graph_summaries, [&](const auto& e) { return unfollowed(e.first.first); });
        std::erase_if(g.graphs, [&](const auto& e) { return unfollowed(e.first.first); });
        return true;
      });
      cx.notify();
    }
    for (auto& m : shown)
      run_job(ws, cx, graph_sessions_job(ws.machine.connector_for(m)),
              [m](Workspace& w, kc::Result<kc::answers::GraphSessionList> r, Cx& c) {
                apply_graph_summaries(w, m, r, c);
              });
  }
  // Usage is read once a minute; until a read brings a figure (the agent
  // may still be starting, or not have read its accounts yet) every pass
  // asks again, so the first figures come seconds after they exist.
  const auto& usage = ws.model.status.read(cx.app()).usage;
  const bool no_figures = !usage || std::none_of(usage->agents.begin(), usage->agents.end(),
                                                 [](const kc::usage::UsageAgent& a) { return !a.windows.empty(); });
  if ((n % 20 == 1 || no_figures) && local) {
    std::optional<kc::ApiTarget> guard;
    if (std::get<LocalReady>(ws.machine.local_agent).version.usageGuard != 0) guard = *local;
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
  if (n % 20 == 2) {
    emit_event(ws.model, cx.app(), events::CheckMachineVersions{});
    UpgradeSteps h{ws, cx};
    ws.upgrade.check_machine_versions(h);
  }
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

void apply_graph_summaries(Workspace& ws, const SavedTarget& machine,
                           const kc::Result<kc::answers::GraphSessionList>& r, Cx& cx) {
  // A machine whose kelm has no graph, or this machine's stopped agent,
  // answers with nothing; another machine that cannot be reached keeps
  // what it last told.
  if (!r && !is_local(machine) && r.error().status != std::optional<std::uint16_t>(404)) return;
  const bool answered = r.has_value();
  std::map<std::string, kc::graph::GraphSummary> fresh;
  if (r)
    for (auto& s : r->sessions) fresh[s.session] = s;
  const model::Graphs& known = ws.model.graphs.read(cx.app());
  std::map<std::string, const kc::graph::GraphSummary*> old;
  for (auto& [key, sum] : known.graph_summaries)
    if (key.first == machine) old[key.second] = &sum;
  bool changed = known.graph_read.contains(machine) != answered || old.size() != fresh.size();
  for (auto it = fresh.begin(); !changed && it != fresh.end(); ++it) {
    auto o = old.find(it->first);
    changed = o == old.end() || !(*o->second == it->second);
  }
  std::set<std::string> shown;
  for (auto& tab : ws.group.tabs)
    if (auto* t = tab.term())
      for (auto& v : t->views)
        if (!v.local_shell && v.machine == machine) shown.insert(v.session);
  bool pruned = false;
  write_model(cx.app(), ws.model.graphs, [&](model::Graphs& m) {
    if (changed) {
      if (answered) m.graph_read.insert(machine);
      else m.graph_read.erase(machine);
      std::erase_if(m.graph_summaries, [&](const auto& e) { return e.first.first == machine; });
      for (auto& [session, sum] : fresh) m.graph_summaries.emplace(std::pair{machine, session}, sum);
    }
    pruned = std::erase_if(m.graphs, [&](const auto& e) { return e.first.first == machine && !shown.contains(e.first.second); }) > 0;
    return changed || pruned;
  });
  if (changed || pruned) cx.notify();
  for (auto& session : shown)
    run_job(ws, cx, session_graph_job(ws.machine.connector_for(machine), session),
            [machine, session](Workspace& w, kc::Result<kc::graph::Graph> g, Cx& c) {
              apply_session_graph(w, machine, session, std::move(g), c);
            });
}

void apply_session_graph(Workspace& ws, const SavedTarget& machine, const std::string& session,
                         kc::Result<kc::graph::Graph> r, Cx& cx) {
  if (!r) return;
  bool changed = false;
  write_model(cx.app(), ws.model.graphs, [&](model::Graphs& m) {
    auto [it, fresh] = m.graphs.try_emplace({machine, session});
    if (!fresh && it->second == *r) return false;
    it->second = std::move(*r);
    return changed = true;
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

}  // namespace varlith::workspace
