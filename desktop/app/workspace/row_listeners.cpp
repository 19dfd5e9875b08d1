#include "desktop/app/workspace/row_listeners.hpp"

#include <fmt/format.h>

#include "desktop/app/shell/agent_tree.hpp"
#include "desktop/app/workspace/frame.hpp"
#include "desktop/app/workspace/jobs.hpp"
#include "desktop/app/workspace/localjobs.hpp"
#include "desktop/core/api.hpp"

namespace varlith::workspace {

namespace kc = varlith::core;

kit::Click click_of(const ui::MouseEvent& e) { return kit::Click{true, e.mods, e.click_count}; }

void chart_head_clicked(Workspace& ws, Cx& cx) {
  ws.chart_folded = !ws.chart_folded;
  cx.notify();
}

void chart_row_clicked(Workspace& ws, std::uint32_t view, const ChartAgent& agent,
                       const std::vector<ChartAgent>& model, Cx& cx) {
  TabView* v = active_tab_view(ws, view);
  if (!v) return;
  auto row_keyed = [&](const std::string& key) -> const ChartAgent* {
    for (auto& r : model)
      if (r.key == key) return &r;
    return nullptr;
  };
  if (!agent.slug.empty()) {
    const ChartAgent* go = agent.kind == "pane" ? &agent : row_keyed(agent.parent);
    if (!go) return;
    auto machine = machine_ref_for_slug(agent_tree_of(ws, cx.app()), agent.slug);
    if (!machine) return;
    if (go->window) goto_session_window(ws, *machine, go->session, *go->window, cx);
    return;
  }
  SavedTarget m = v->machine;
  if (agent.kind == "pane") {
    v->close_sub_view();
    if (agent.window) {
      std::optional<std::int64_t> active;
      for (auto& w : v->windows)
        if (w.active) {
          active = w.index;
          break;
        }
      if (v->chat() && active == agent.window) set_view_chat_pane(ws, view, agent.key, cx);
      else open_session_in_tabs(ws, m, v->session, *agent.window, agent.key, cx);
    }
    cx.notify();
    return;
  }
  const ChartAgent* lead = row_keyed(agent.parent);
  const auto& versions = ws.model.machines.read(cx.app()).machines;
  auto version = versions.find(m);
  bool can = version != versions.end() && version->second.chatSubagents != 0;
  std::string prefix = agent.parent + "/";
  if (can && !agent.parent.empty() && agent.key.starts_with(prefix) && agent.key.size() > prefix.size()) {
    // The pane area makes the conversation's view for the sub-view it finds.
    if (TabView* again = active_tab_view(ws, view))
      again->set_sub_view(SubagentItem{agent.kind, agent.detail, lead ? lead->label : std::string(), agent.key});
  }
  cx.notify();
}

void open_session_in_tabs(Workspace& ws, const SavedTarget& machine, const std::string& session, std::int64_t window,
                          const std::string& pane, Cx& cx) {
  goto_session_window(ws, machine, session, window, cx);
  auto* ready = std::get_if<LocalReady>(&ws.local_agent);
  if (!is_local(machine) || !ready || !is_pane_id(pane)) return;
  run_job(ws, cx, select_local_pane_job(ready->record, pane),
          [](Workspace& w, kc::Result<void> r, Cx& c) { apply_tmux_result(w, std::move(r), c); });
}

void sub_back_clicked(Workspace& ws, std::uint32_t view, Cx& cx) {
  if (TabView* v = active_tab_view(ws, view)) {
    v->close_sub_view();
    if (ws.window) {
      if (v->chat()) ws.window->focus(v->chat()->focus);
      else if (v->view) ws.window->focus(v->view->focus);
    }
  }
  cx.notify();
}

void show_adoption_note(Workspace& ws, std::string text, Cx& cx) {
  ws.adoption_note = text;
  cx.notify();
  if (!ws.exec) return;
  auto weak = cx.weak_entity();
  ui::App* app = &cx.app();
  ws.adoption_note_timer = ws.exec->after(std::chrono::milliseconds(6000), [weak, app, text] {
    weak.update(*app, [&](Workspace& w, Cx& c) {
      if (w.adoption_note != text) return;
      w.adoption_note.reset();
      c.notify();
    });
  });
}

void let_worker_go(Workspace& ws, const SavedTarget& machine, const varlith::core::agents::AgentPane& row,
                   std::string name, std::string parent, Cx& cx) {
  std::string who = clean_label(name);
  // The release is made on the coordinator's machine, which names the
  // worker from its own side.
  AgentTree tree = agent_tree_of(ws, cx.app());
  SavedTarget at = machine;
  if (auto slug = split_machine_pane(parent).machine)
    if (auto there = machine_ref_for_slug(tree, *slug)) at = *there;
  // A bare pane id would name another pane over there.
  auto pane = worker_reference(tree, machine, row.id, at);
  if (!pane) {
    show_adoption_note(ws, fmt::format("{} was not let go: this machine is not on the account (kelm login).", who), cx);
    return;
  }
  show_adoption_note(ws, fmt::format("Letting {} go…", who), cx);
  run_job(ws, cx, release_worker_job(connector_for(ws, at), *pane),
          [who, machine, at](Workspace& w, kc::Result<kc::orch::Adopted> r, Cx& c) {
            show_adoption_note(w,
                               r ? fmt::format("{} is no one's worker now.", who)
                                 : fmt::format("{} was not let go: {}", who, r.error().chain()),
                               c);
            refresh_agents(w, machine, c);
            if (!(at == machine)) refresh_agents(w, at, c);
          });
}

}  // namespace varlith::workspace
