// The workspace's side of the closes: which target a control names, where
// the previews are read and how each close is sent.
#include "desktop/app/workspace/closing.hpp"

#include <fmt/format.h>

#include "desktop/app/shell/log.hpp"
#include "desktop/app/shell/tips.hpp"
#include "desktop/app/workspace/flow_host.hpp"
#include "desktop/app/workspace/jobs.hpp"
#include "desktop/app/machine/localjobs.hpp"
#include "desktop/app/workspace/pane_header.hpp"
#include "desktop/app/workspace/panes.hpp"
#include "desktop/app/workspace/refresh.hpp"

namespace varlith::workspace {

namespace kc = varlith::core;

namespace {

// Turns a close control into a concrete target and carries out what the closing flow decides. The
// free functions read the focused session and view, check ids, and start the flow in the window's
// frame, together with the active window's id where a pane closes. The flow calls back into
// `ClosingPart` for its preview and, later, for the close itself. Focus can move while a question
// is open, so the target is fixed when the flow starts and is not read again from focus at the
// answer.
std::optional<std::string> active_window_id(const TabView& v) {
  for (const auto& w : v.windows)
    if (w.active) return w.id;
  return std::nullopt;
}

}  // namespace

// ---- The host

closing::ClosingFlow& ClosingPart::flow() { return frame_of(ws_).closing; }

kc::Task<kc::Result<kc::mux::ClosePreview>> ClosingPart::preview(const SavedTarget& machine,
                                                                  const std::string& session,
                                                                  std::optional<std::string> window) {
  return close_preview_job(ws_.machine.connector_for(machine), session, std::move(window));
}

void ClosingPart::send_close_pane(const closing::PaneTarget& target) {
  // The view asked about, wherever it is now; gone, nothing closes.
  bool there = false;
  // Searches every tab, not just the active one, because the view may sit in a background tab by
  // the time the answer comes. Machine, session and client must all match: another view of the
  // same session under a different client does not count.
  for (auto& tab : ws_.group.tabs)
    if (auto* t = tab.term())
      for (auto& v : t->views)
        there |= !v.local_shell && v.machine == target.machine && v.session == target.session &&
                 v.client == target.client;
  if (!there) return;
  run_job(ws_, cx_, mux_action_job(ws_.machine.connector_for(target.machine), target.session, "close-pane", target.client,
                                   std::nullopt),
          [](Workspace& w, kc::Result<void> r, Cx& c) { apply_action_result(w, std::move(r), c); });
}

// Without a ready local agent this returns silently and no job runs, since the job needs that
// agent's record. Only the pane is passed, with no machine, so callers must have ruled out other
// machines first, as `close_view_pane_flow` does.
void ClosingPart::kill_view_pane(const std::string& pane) {
  auto* ready = std::get_if<LocalReady>(&ws_.machine.local_agent);
  if (!ready) return;
  run_job(ws_, cx_, kill_local_pane_job(ready->record, pane),
          [](Workspace& w, kc::Result<void> r, Cx& c) { apply_tmux_result(w, std::move(r), c); });
}

void ClosingPart::send_close_window(const SavedTarget& machine, const std::string& session,
                                     const std::string& window_id) {
  run_job(ws_, cx_, close_window_job(ws_.machine.connector_for(machine), session, window_id),
          [](Workspace& w, kc::Result<void> r, Cx& c) { apply_close_window_result(w, std::move(r), c); });
}

// The kill's result is ignored: the refresh after a session's end runs whether the job succeeded
// or failed. The host is built inside the callback, from the workspace and context given there, as
// `cx_` belongs to the call that sent the job.
void ClosingPart::send_end_session(const SavedTarget& machine, const std::string& session) {
  run_job(ws_, cx_, kill_session_job(ws_.machine.connector_for(machine), session),
          [](Workspace& w, kc::Result<void>, Cx& c) {
            Hosted<refresh::RefreshHost> h{w, c};
            refresh::after_session_end(h);
          });
}

void ask_close_shell(Workspace& ws, const std::vector<std::string>& names, CloseStep go, Cx& cx) {
  closing::Question q = closing::close_shell_question(names);
  show_prompt_answer(ws, q.level, std::move(q.message), std::move(q.detail), std::move(q.buttons),
                     [go = std::move(go)](Workspace& w, std::optional<int> answer, Cx& c) {
                       // Index 0 is the button that closes. A prompt dismissed without an answer,
                       // any other button, or an empty `go` leaves the shell running.
                       if (answer && *answer == 0 && go) go(w, c);
                     },
                     cx);
}

// ---- Panes

void close_pane_flow(Workspace& ws, Cx& cx) {
  // A shell action comes first: once it is dispatched, the tmux path below must not close a second
  // pane for the same key press.
  if (dispatch_shell_action(ws, "close-pane", cx)) return;
  auto s = focused_session(ws.group);
  TabView* v = ws.group.focused_view();
  if (!s || !v) return;
  Hosted<closing::ClosingHost> h{ws, cx};
  // The client is stored with machine and session, so `send_close_pane` can later find this very
  // view again.
  frame_of(ws).closing.close_pane(h, closing::PaneTarget{s->first, s->second, v->client}, active_window_id(*v));
}

void close_view_pane_flow(Workspace& ws, std::string pane, Cx& cx) {
  auto s = focused_session(ws.group);
  TabView* v = ws.group.focused_view();
  if (!s || !v) return;
  // The kill runs through this machine's tmux, where the same pane id could belong to an unrelated
  // pane, so a pane of another machine is only logged.
  if (!is_local(s->first)) {
    log_info(kTarget, fmt::format("close pane {}: it is not on this machine", clean_label(pane)));
    return;
  }
  // Checked before the flow starts, so text such as "%1;kill-server" causes neither a preview
  // request nor a kill.
  if (!is_pane_id(pane) || !kc::mux::kelm_session_name(s->second)) return;
  Hosted<closing::ClosingHost> h{ws, cx};
  frame_of(ws).closing.close_view_pane(h, s->first, s->second, std::move(pane), active_window_id(*v));
}

void on_view_pane_close(Workspace& ws, std::uint32_t view, std::string pane, Cx& cx) {
  // Focus has to move first: the flow takes its session and view from the focus, and would
  // otherwise pair this pane with another view's session.
  focus_pressed_view(ws.group, view, cx);
  close_view_pane_flow(ws, std::move(pane), cx);
}

// ---- Windows

void on_window_tab_close(Workspace& ws, std::uint32_t view, std::string window_id, std::string name, Cx& cx) {
  TabView* v = ws.group.active_tab_view(view);
  if (!v || !closing::is_window_id(window_id)) return;
  // The id must still be in the view's own list, so a click on a tab whose window has already gone
  // does nothing.
  bool known = std::any_of(v->windows.begin(), v->windows.end(), [&](auto& w) { return w.id == window_id; });
  if (!known) return;
  focus_clicked_view(ws.group, view, cx);
  // Read after the focus change, so this is the clicked view's session and not the one focused
  // before.
  auto s = focused_session(ws.group);
  if (!s) return;
  close_window_flow(ws, s->first, s->second, window_id, clean_label(name), cx);
}

void close_window_flow(Workspace& ws, const SavedTarget& machine, const std::string& session,
                       const std::string& window_id, const std::string& name, Cx& cx) {
  Hosted<closing::ClosingHost> h{ws, cx};
  frame_of(ws).closing.close_window(h, machine, session, window_id, name);
}

// ---- Sessions

void preview_close(Workspace& ws, const SavedTarget& machine, const std::string& session,
                   std::optional<std::string> note, Cx& cx) {
  Hosted<closing::ClosingHost> h{ws, cx};
  frame_of(ws).closing.end_session(h, machine, session, std::move(note));
}

}  // namespace varlith::workspace
