/*
 * Turns clicks on chart rows into navigation, and keeps the short adoption note in the dock on its
 * timer. A row that carries a slug leads to a session window on that machine; other rows act on
 * the clicked view, opening a pane's session or a sub-view inside it. Opening a session happens in
 * two steps: the tab is focused or split first, then the window and pane are chosen, after a delay
 * if the session was not on screen. Delayed work holds the workspace weakly and takes the context
 * afresh when it runs.
 */
#include "desktop/app/workspace/row_listeners.hpp"

#include <fmt/format.h>

#include "desktop/app/model/agent_tree.hpp"
#include "desktop/app/workspace/frame.hpp"
#include "desktop/app/workspace/jobs.hpp"
#include "desktop/app/machine/localjobs.hpp"
#include "desktop/core/api.hpp"

namespace varlith::workspace {

namespace kc = varlith::core;

void chart_row_clicked(Workspace& ws, std::uint32_t view, const ChartAgent& agent,
                       const std::vector<ChartAgent>& model, Cx& cx) {
  TabView* v = ws.group.active_tab_view(view);
  if (!v) return;
  auto row_keyed = [&](const std::string& key) -> const ChartAgent* {
    for (auto& r : model)
      if (r.key == key) return &r;
    return nullptr;
  };
  if (!agent.slug.empty()) {
    // A row that is not a pane has no window of its own to go to, so its parent row stands in. If
    // the parent is not in the model, the click does nothing.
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
      // A worker adopted from another session lives in that session's window.
      const std::string session = agent.session.empty() ? v->session : agent.session;
      // When the view already shows this session and window as a chat, only the chat's pane
      // changes. Otherwise the session is opened in the tabs.
      if (v->chat() && session == v->session && v->active_window() == agent.window)
        set_view_chat_pane(ws.group, view, agent.key, cx);
      else open_session_in_tabs(ws, m, session, *agent.window, agent.key, cx);
    }
    cx.notify();
    return;
  }
  const ChartAgent* lead = row_keyed(agent.parent);
  const auto& versions = ws.model.machines.read(cx.app()).machines;
  auto version = versions.find(m);
  // A machine missing from the list counts as unable, so its sub-views stay closed.
  bool can = version != versions.end() && version->second.chatSubagents != 0;
  // The key must be the parent's key, a slash and something more: for parent "a", "a/b" passes,
  // while "a/" and "ab/c" do not.
  std::string prefix = agent.parent + "/";
  if (can && !agent.parent.empty() && agent.key.starts_with(prefix) && agent.key.size() > prefix.size()) {
    // The pane area makes the conversation's view for the sub-view it finds.
    if (TabView* again = ws.group.active_tab_view(view))
      again->set_sub_view(SubView{agent.kind, agent.detail, lead ? lead->label : std::string(), agent.key});
  }
  cx.notify();
}

void open_session_in_tabs(Workspace& ws, const SavedTarget& machine, const std::string& session, std::int64_t window,
                          const std::string& pane, Cx& cx, bool beside) {
  // Worked out before the focus or split below, which may itself bring the session on screen and
  // hide that it was new.
  bool shown = false;
  for (auto& tab : ws.group.tabs)
    if (auto* t = tab.term())
      for (auto& v : t->views) shown = shown || (v.machine == machine && v.session == session);
  if (beside) split_view(ws, false, std::pair{machine, session}, cx);
  else focus_session(ws, machine, session, cx);
  using std::chrono::milliseconds;
  // A session already on screen is followed up at once. A new one, or a split beside, gets 1.2
  // seconds before the window is chosen.
  open_session_followup_task(ws, shown && !beside ? milliseconds(0) : milliseconds(1200), machine, window, pane, cx);
}

void open_session_followup_task(Workspace& ws, std::chrono::milliseconds delay, const SavedTarget& machine,
                                std::int64_t window, const std::string& pane, Cx& cx) {
  // Without an executor there is no timer to wait on, so the step runs immediately.
  if (delay.count() == 0 || !ws.exec) {
    goto_opened_window(ws, machine, window, pane, cx);
    return;
  }
  auto weak = cx.weak_entity();
  ui::App* app = &cx.app();
  ws.loops.goto_timer = ws.exec->after(delay, [weak, app, machine, window, pane] {
    weak.update(*app, [&](Workspace& w, Cx& c) { goto_opened_window(w, machine, window, pane, c); });
  });
}

void goto_opened_window(Workspace& ws, const SavedTarget& machine, std::int64_t window, const std::string& pane, Cx& cx) {
  flag_focused_terminal(ws.group, cx);
  send_mux_command(ws, "goto-window", kc::json::Value{window}, cx);
  auto* ready = std::get_if<LocalReady>(&ws.machine.local_agent);
  // The window command above is sent in any case. Selecting the pane needs the local machine, its
  // ready record and a well-formed pane id.
  if (!is_local(machine) || !ready || !is_pane_id(pane)) return;
  run_job(ws, cx, select_local_pane_job(ready->record, pane),
          [](Workspace& w, kc::Result<void> r, Cx& c) { apply_tmux_result(w, std::move(r), c); });
}

void sub_back_clicked(Workspace& ws, std::uint32_t view, Cx& cx) {
  if (TabView* v = ws.group.active_tab_view(view)) {
    v->close_sub_view();
    if (ws.window) {
      // The chat takes the focus if there is one, otherwise the terminal, so typing goes to what
      // the closed sub-view uncovered.
      if (v->chat()) ws.window->focus(v->chat()->focus);
      else if (v->view) ws.window->focus(v->view->focus);
    }
  }
  cx.notify();
}

namespace {
void expire_note_after(Workspace& ws, AdoptionNote note, std::chrono::milliseconds after, Cx& cx) {
  if (!ws.exec) return;
  auto weak = cx.weak_entity();
  ui::App* app = &cx.app();
  ws.dock.adoption_note_timer = ws.exec->after(after, [weak, app, note] {
    weak.update(*app, [&](Workspace& w, Cx& c) {
      // A newer note with other content is left alone: this timer clears only the note it was
      // started for.
      if (w.dock.adoption_note != note) return;
      // The note stays while the role field it may explain is open.
      if (w.dock.holds_note()) return expire_note_after(w, note, std::chrono::milliseconds(500), c);
      w.dock.adoption_note.reset();
      c.notify();
    });
  });
}
}  // namespace

void show_adoption_note(Workspace& ws, std::string text, bool ok, Cx& cx) {
  AdoptionNote note{std::move(text), ok};
  // Stored as a copy, because the timer below needs its own to compare with. A failure stays 12
  // seconds, a success 6.
  ws.dock.adoption_note = note;
  cx.notify();
  expire_note_after(ws, std::move(note), std::chrono::milliseconds(ok ? 6000 : 12000), cx);
}

void reshow_adoption_note(Workspace& ws, Cx& cx) {
  if (!ws.dock.adoption_note) return;
  // Copied out first, since show_adoption_note overwrites the stored note. Showing it again starts
  // its full time over.
  AdoptionNote note = *ws.dock.adoption_note;
  show_adoption_note(ws, std::move(note.text), note.ok, cx);
}

}  // namespace varlith::workspace
