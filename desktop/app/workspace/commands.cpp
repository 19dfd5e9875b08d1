// Multiplexer commands of the focused view and the re-reads of its tab's
// windows and session state, with the continuations that fold their answers
// in. The machines' re-reads are desktop/app/features/refresh's.

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "desktop/app/shell/helpers.hpp"
#include "desktop/app/shell/log.hpp"
#include "desktop/app/shell/start.hpp"
#include "desktop/app/workspace/flow_host.hpp"
#include "desktop/app/workspace/frame.hpp"
#include "desktop/app/workspace/jobs.hpp"
#include "desktop/app/workspace/refresh.hpp"
#include "desktop/app/machine/localjobs.hpp"

namespace varlith::workspace {

namespace kc = varlith::core;
namespace json = varlith::core::json;

namespace internal {
// Made on the first call and shared by all callers, since they get a reference to the one count;
// atomic, so threads can change it without a lock.
std::atomic<std::size_t>& jobs_counter() {
  static std::atomic<std::size_t> n{0};
  return n;
}
}  // namespace internal

// The lookup inside keeps a reference to ws, and what it returns points into a view's own window
// list. Use the tree only while ws lives, and a list from it only until the tabs, views or windows
// change. The slug stays empty until this machine's agent is ready.
AgentTree agent_tree_of(const Workspace& ws, const ui::App& app) {
  std::string slug;
  if (auto* r = ws.machine.ready()) slug = r->version.slug;
  return AgentTree{ws.model.agent_rows.read(app),
                   ws.model.sessions.read(app),
                   ws.model.machines.read(app),
                   ws.model.graphs.read(app),
                   std::move(slug),
                   this_machine_name(ws),
                   [&ws](const SavedTarget& machine, const std::string& session)
                       -> const std::vector<kc::mux::WindowInfo>* {
                     // A view whose windows were not read yet is passed over, so another view of
                     // the same session can still answer; null means that no view has them.
                     for (auto& tab : ws.group.tabs)
                       if (auto* t = tab.term())
                         for (auto& v : t->views)
                           if (!v.local_shell && v.machine == machine && v.session == session && !v.windows.empty())
                             return &v.windows;
                     return nullptr;
                   }};
}

// Gives copies of the machine and session, so a job may go on using them after the view is closed.
// A focused local shell counts as no session.
std::optional<std::pair<SavedTarget, std::string>> focused_session(PaneGroup& group) {
  TabView* v = group.focused_view();
  if (!v || v->local_shell) return std::nullopt;
  return std::pair{v->machine, v->session};
}

// The focused view is used unchecked below because focused_session gives a value only when there
// is one. Whether the command works or fails, apply_action_result reads the tab again.
void send_mux_command(Workspace& ws, std::string action, std::optional<kc::json::Value> arg, Cx& cx) {
  auto target = focused_session(ws.group);
  if (!target) return;
  std::string client = ws.group.focused_view()->client;
  run_job(ws, cx,
          mux_action_job(ws.machine.connector_for(target->first), target->second, std::move(action), std::move(client),
                         std::move(arg)),
          [](Workspace& w, kc::Result<void> r, Cx& c) { apply_action_result(w, std::move(r), c); });
}

// Needs a focused session on this machine, a ready agent and a session and client that
// local_client_target accepts; if one is lacking the result is empty, without saying which.
std::optional<LocalClient> local_tmux_client(PaneGroup& group, const MachineSide& machines) {
  auto s = focused_session(group);
  auto* ready = machines.ready();
  if (!s || !is_local(s->first) || !ready) return std::nullopt;
  auto target = local_client_target(s->second, group.focused_view()->client);
  if (!target) return std::nullopt;
  return LocalClient{*ready, std::move(*target)};
}

void resize_focused_pane(Workspace& ws, Direction d, Cx& cx) {
  auto local = local_tmux_client(ws.group, ws.machine);
  if (!local) {
    log_info(kTarget,
             "resizing panes on another machine needs kelm to support it; drag the border if its tmux has mouse on");
    return;
  }
  run_job(ws, cx, resize_local_pane_job(local->agent.record, local->target, d),
          [](Workspace& w, kc::Result<void> r, Cx& c) { apply_tmux_result(w, std::move(r), c); });
}

// Here n is a zero-based position, not the multiplexer's own window index: with windows indexed 1,
// 2 and 5, n = 2 sends 5. In a local shell, which has no such windows, n picks a tab instead. Past
// the end of either list nothing happens.
void goto_window(Workspace& ws, std::size_t n, Cx& cx) {
  auto* t = ws.group.active_term();
  if (!t || t->views.empty()) return;
  TabView* v = ws.group.focused_view();
  if (v->local_shell) {
    if (n < ws.group.tabs.size()) activate_tab_at(ws, n, cx);
    return;
  }
  auto windows = v->windows;
  if (n < windows.size()) send_mux_command(ws, "goto-window", kc::json::Value{windows[n].index}, cx);
}

void goto_session_window(Workspace& ws, const SavedTarget& machine, const std::string& session, std::int64_t index,
                         Cx& cx) {
  // Looked up before focus_session, so that it tells whether the session had a view beforehand and
  // not whether it has one now.
  bool shown = false;
  for (auto& tab : ws.group.tabs)
    if (auto* t = tab.term())
      for (auto& v : t->views) shown = shown || (v.machine == machine && v.session == session);
  focus_session(ws, machine, session, cx);
  // The index is already the multiplexer's own, unlike the n of goto_window. A session that had a
  // view gets the command at once; otherwise the focused view keeps the index as pending_window.
  if (shown) send_mux_command(ws, "goto-window", kc::json::Value{index}, cx);
  else if (TabView* v = ws.group.focused_view()) v->pending_window = index;
}

void select_pane_remote(Workspace& ws, Cx& cx) {
  auto s = focused_session(ws.group);
  if (!s) return;
  TabView* v = ws.group.focused_view();
  // The active window is the one from the last read, and its index goes with the job. With no
  // windows read yet there is none, and nothing is sent.
  auto active = std::find_if(v->windows.begin(), v->windows.end(), [](auto& w) { return w.active; });
  if (active == v->windows.end()) return;
  run_job(ws, cx, previous_pane_job(ws.machine.connector_for(s->first), s->second, v->client, active->index),
          [](Workspace& w, kc::Result<void> r, Cx& c) { apply_select_pane_result(w, std::move(r), c); });
}

void flag_focused_terminal(PaneGroup& group, Cx& cx) {
  TabView* v = group.focused_view();
  if (!v || !v->view) return;
  v->view->pane_hint_pending = true;
  cx.notify();
}

namespace {
// The view of the captured tab and id while that tab is still the active one.
TabView* view_in_active(PaneGroup& group, std::size_t tab, std::uint32_t id) {
  // Tabs may have closed or moved while a job ran, so the position alone proves nothing; the id is
  // checked as well. With no active tab the comparison fails for every position.
  if (group.active != tab) return nullptr;
  auto* t = group.active_term();
  if (!t) return nullptr;
  for (auto& v : t->views)
    if (v.id == id) return &v;
  return nullptr;
}
}  // namespace

// Commands end here whether they worked or not, so the views show what the multiplexer has and not
// what was asked of it. Each view's job answers by itself, through apply_view_windows.
void refresh_active_tab_panes(Workspace& ws, Cx& cx) {
  auto* t = ws.group.active_term();
  if (!t) return;
  std::size_t tab = *ws.group.active;
  // Each view's windows are read with its own client, as its grouped
  // session sees them.
  for (auto& v : t->views) {
    if (v.local_shell) continue;
    // The continuation gets the tab's position and the view's id, never a pointer: the view may be
    // gone by the time the answer comes.
    std::uint32_t id = v.id;
    run_job(ws, cx, windows_job(ws.machine.connector_for(v.machine), v.session, v.client),
            [tab, id](Workspace& w, kc::Result<std::vector<kc::mux::WindowInfo>> r, Cx& c) {
              apply_view_windows(w, tab, id, std::move(r), c);
            });
  }
  emit_event(ws.model, cx.app(), events::ApplyUiMode{});
  refresh_session_state(ws, cx);
}

void refresh_session_state(Workspace& ws, Cx& cx) {
  auto* t = ws.group.active_term();
  if (!t) return;
  std::size_t tab = *ws.group.active;
  for (auto& v : t->views) {
    if (v.local_shell) continue;
    std::uint32_t id = v.id;
    // Copied for the continuation, which stores the machine's version even when the view has gone.
    SavedTarget machine = v.machine;
    run_job(ws, cx,
            session_state_job(ws.machine.connector_for(v.machine), v.session, v.client,
                              machine_state(ws, cx.app()).cached_version(v.machine), ws.ui_mode),
            [tab, id, machine](Workspace& w, kc::Result<SessionState> r, Cx& c) {
              // A failed read turns into an empty value, which apply_session_state ignores, so the
              // last known state stays on screen.
              apply_session_state(w, machine, tab, id, r ? std::optional(std::move(*r)) : std::nullopt, c);
            });
  }
}

void apply_view_windows(Workspace& ws, std::size_t tab, std::uint32_t id,
                        kc::Result<std::vector<kc::mux::WindowInfo>> r, Cx& cx) {
  if (!r) return;
  TabView* view = view_in_active(ws.group, tab, id);
  if (!view || same_rows(view->windows, *r)) return;
  // Copied into the view first and moved into the event after; the other way round the view would
  // keep an emptied list.
  view->windows = *r;
  emit_event(ws.model, cx.app(), events::WindowsChanged{std::move(*r)});
  cx.notify();
}

void apply_session_state(Workspace& ws, const SavedTarget& machine, std::size_t tab, std::uint32_t id,
                         std::optional<SessionState> r, Cx& cx) {
  if (!r) return;
  // Sorted by pane so that the comparison with the view's agents below sees no change when only
  // their order differs. Being stable, it keeps agents of one pane in the order they came.
  std::stable_sort(r->agents.begin(), r->agents.end(), [](auto& a, auto& b) { return a.pane < b.pane; });
  // Kept whether or not the view is still there: the next read reuses it.
  machine_state(ws, cx.app()).keep_version(machine, r->version);
  TabView* view = view_in_active(ws.group, tab, id);
  if (!view) return;
  bool windows_changed = false;
  // An answer without windows leaves the view's list alone; it does not mean that there are none.
  if (r->windows && !same_rows(view->windows, *r->windows)) {
    view->windows = *r->windows;
    windows_changed = true;
    Hosted<refresh::RefreshHost> h{ws, cx};
    refresh::fetch_avatars(h, view->windows);
  }
  // Every field of the two records, nested ones included.
  bool agents_changed = view->agents != r->agents || view->active_pane != r->active_pane;
  if (agents_changed) {
    view->agents = std::move(r->agents);
    view->active_pane = std::move(r->active_pane);
  }
  if (agents_changed || windows_changed) cx.notify();
  // Sent last, when the view already holds the new windows and agents, and only for changed
  // windows: a change of agents alone redraws without this event. The list may be moved from now,
  // as the view has its copy.
  if (windows_changed) emit_event(ws.model, cx.app(), events::WindowsChanged{std::move(*r->windows)});
}

namespace {
// Logs a failure with its whole error chain and says nothing on success.
void after_command(std::string_view failure_prefix, Level level, const kc::Result<void>& r) {
  if (!r) log(level, kTarget, fmt::format("{}{}", failure_prefix, r.error().chain()));
}
}  // namespace

void poll_layouts(Workspace& ws, Cx& cx) {
  emit_event(ws.model, cx.app(), events::PollLayouts{});
}

void apply_tmux_result(Workspace& ws, kc::Result<void> r, Cx& cx) {
  after_command("tmux: ", Level::Info, r);
  refresh_active_tab_panes(ws, cx);
  poll_layouts(ws, cx);
}
void apply_close_window_result(Workspace& ws, kc::Result<void> r, Cx& cx) {
  after_command("close window: ", Level::Info, r);
  refresh_active_tab_panes(ws, cx);
}
void apply_pending_goto_result(Workspace& ws, kc::Result<void> r, Cx& cx) {
  after_command("goto-window failed: ", Level::Warn, r);
  refresh_active_tab_panes(ws, cx);
}
void apply_action_result(Workspace& ws, kc::Result<void> r, Cx& cx) {
  after_command("action failed: ", Level::Warn, r);
  refresh_active_tab_panes(ws, cx);
}
void apply_select_pane_result(Workspace& ws, kc::Result<void> r, Cx& cx) {
  after_command("previous pane: ", Level::Info, r);
  refresh_active_tab_panes(ws, cx);
}

// The callback holds the workspace weakly, so a waiting timer does not keep a closed one alive.
// The app is held by plain pointer and must outlive the timer. Without an executor nothing is
// scheduled.
void refresh_panes_soon(Workspace& ws, Cx& cx) {
  if (!ws.exec) return;
  auto weak = cx.weak_entity();
  ui::App* app = &cx.app();
  ws.loops.panes_soon_timer = ws.exec->after(std::chrono::milliseconds(120), [weak, app] {
    weak.update(*app, [](Workspace& w, Cx& c) { refresh_active_tab_panes(w, c); });
  });
}

void reapply_ui_mode_soon(Workspace& ws, Cx& cx) {
  if (!ws.exec) return;
  auto weak = cx.weak_entity();
  ui::App* app = &cx.app();
  ws.loops.ui_mode_soon_timer = ws.exec->after(std::chrono::milliseconds(150), [weak, app] {
    weak.update(*app, [](Workspace& w, Cx& c) {
      emit_event(w.model, c.app(), events::ApplyUiMode{});
      poll_layouts(w, c);
    });
  });
}

// Looks only in the active tab; rows for a view elsewhere are dropped. The rows can be moved out
// inside the loop because it returns after the first match.
void apply_pane_rows(Workspace& ws, std::uint32_t id, std::vector<kc::mux::PaneRow> rows, bool zoomed, bool allowed,
                     Cx& cx) {
  auto* t = ws.group.active_term();
  if (!t) return;
  for (auto& v : t->views) {
    if (v.id != id) continue;
    if (v.view) {
      v.view->set_session_panes(std::move(rows));
      v.view->set_divider_drag(allowed && ws.ui_mode);
      v.view->set_ui_mode(ws.ui_mode);
    }
    // Only a change of zoom asks for a redraw of the workspace from here.
    if (v.zoomed != zoomed) {
      v.zoomed = zoomed;
      cx.notify();
    }
    return;
  }
}

void toggle_chat_view(Workspace& ws, std::optional<std::uint32_t> id, Cx& cx) {
  auto* t = ws.group.active_term();
  if (!t) return;
  TabView* v = nullptr;
  for (auto& x : t->views)
    if (x.id == id.value_or(t->focused)) v = &x;
  if (!v) return;
  // Without known agents there is nothing to toggle: the call only asks for the session's state,
  // and the chat does not open by itself when that arrives.
  if (v->agents.empty()) {
    refresh_session_state(ws, cx);
    return;
  }
  const kc::agents::AgentPane* row = v->chat_agent();
  auto key = std::pair{v->machine, row->id};
  // erase returns how many keys it removed: 1 means the chat was shown and is now hidden, 0 means
  // it was hidden and the key goes in. The key is the machine and agent, not the view, so two
  // views of one agent switch together.
  if (!ws.group.chat_panes.erase(key)) ws.group.chat_panes.insert(key);
  t->focused = v->id;
  cx.notify();
}

}  // namespace varlith::workspace
