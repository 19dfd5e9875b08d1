#include "desktop/app/workspace/row_listeners.hpp"

#include <fmt/format.h>

#include "desktop/app/shell/agent_tree.hpp"
#include "desktop/app/workspace/frame.hpp"
#include "desktop/app/workspace/jobs.hpp"
#include "desktop/app/workspace/localjobs.hpp"
#include "desktop/core/api.hpp"

namespace varlith::workspace {

namespace kc = varlith::core;

namespace {

// The worker's pane as the coordinator's machine names it.
std::string worker_ref_from(const Workspace& ws, const SavedTarget& worker, const std::string& pane,
                            const SavedTarget& coordinator) {
  if (worker == coordinator) return pane;
  if (!is_local(worker)) return std::get<RemoteTarget>(worker).slug + "/" + pane;
  if (auto* r = std::get_if<LocalReady>(&ws.local_agent); r && !r->version.slug.empty())
    return r->version.slug + "/" + pane;
  return pane;
}

kc::Task<kc::Result<kc::orch::Adopted>> release_job(kc::Connector c, std::string pane) {
  auto t = co_await kc::connect_target(c, false);
  if (!t) co_return kc::fail(t.error());
  co_return co_await kc::release_worker(*t, std::move(pane));
}

}  // namespace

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
                          const std::string& pane, Cx& cx, bool beside) {
  bool shown = false;
  for (auto& tab : ws.tabs)
    if (auto* t = tab.term())
      for (auto& v : t->views) shown = shown || (v.machine == machine && v.session == session);
  if (beside) split_view(ws, false, std::pair{machine, session}, cx);
  else focus_session(ws, machine, session, cx);
  using std::chrono::milliseconds;
  open_session_followup_task(ws, shown && !beside ? milliseconds(0) : milliseconds(1200), machine, window, pane, cx);
}

void open_session_followup_task(Workspace& ws, std::chrono::milliseconds delay, const SavedTarget& machine,
                                std::int64_t window, const std::string& pane, Cx& cx) {
  if (delay.count() == 0 || !ws.exec) {
    goto_opened_window(ws, machine, window, pane, cx);
    return;
  }
  auto weak = cx.weak_entity();
  ui::App* app = &cx.app();
  ws.goto_timer = ws.exec->after(delay, [weak, app, machine, window, pane] {
    weak.update(*app, [&](Workspace& w, Cx& c) { goto_opened_window(w, machine, window, pane, c); });
  });
}

void goto_opened_window(Workspace& ws, const SavedTarget& machine, std::int64_t window, const std::string& pane, Cx& cx) {
  flag_focused_terminal(ws, cx);
  send_mux_command(ws, "goto-window", kc::json::Value{window}, cx);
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
  show_adoption_note(ws, fmt::format("Letting {} go…", clean_label(name)), cx);
  // The release is made on the coordinator's machine, which names the
  // worker from its own side.
  SavedTarget at = machine;
  if (auto slug = split_machine_pane(parent).machine)
    if (auto there = machine_ref_for_slug(agent_tree_of(ws, cx.app()), *slug)) at = *there;
  std::string pane = worker_ref_from(ws, machine, row.id, at);
  run_job(ws, cx, release_job(connector_for(ws, at), pane),
          [name, machine, at](Workspace& w, kc::Result<kc::orch::Adopted> r, Cx& c) {
            std::string who = clean_label(name);
            show_adoption_note(w,
                               r ? fmt::format("{} is no one's worker now.", who)
                                 : fmt::format("{} was not let go: {}", who, r.error().chain()),
                               c);
            refresh_local_machine(w, c);
            (void)machine, (void)at;
          });
}

}  // namespace varlith::workspace
