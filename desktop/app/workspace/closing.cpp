#include "desktop/app/workspace/closing.hpp"

#include <fmt/format.h>

#include "desktop/app/shell/log.hpp"
#include "desktop/app/shell/tips.hpp"
#include "desktop/app/workspace/jobs.hpp"
#include "desktop/app/workspace/localjobs.hpp"
#include "desktop/app/workspace/pane_header.hpp"
#include "desktop/app/workspace/panes.hpp"
#include "desktop/core/flows/project.hpp"

namespace varlith::workspace {

namespace kc = varlith::core;

namespace {

std::string machine_key(const SavedTarget& m) {
  return is_local(m) ? std::string("local") : "remote:" + std::get<RemoteTarget>(m).slug;
}
std::string close_key(std::string_view kind, const SavedTarget& m, std::string_view session, std::string_view what) {
  return fmt::format("{}\x1f{}\x1f{}\x1f{}", kind, machine_key(m), session, what);
}
// Whether the target may be asked about now; it is then taken until its
// flow ends.
bool claim(Workspace& ws, const std::string& key) { return frame_of(ws).open_closes.insert(key).second; }
CloseStep release(std::string key) {
  return [key = std::move(key)](Workspace& w, Cx&) { frame_of(w).open_closes.erase(key); };
}

void ask(Workspace& ws, ui::PromptLevel level, std::string message, std::string detail,
         std::vector<std::string> buttons, CloseStep go, CloseStep done, Cx& cx) {
  show_prompt_answer(ws, level, std::move(message), std::move(detail), std::move(buttons),
                     [go = std::move(go), done = std::move(done)](Workspace& w, std::optional<int> answer, Cx& c) {
                       if (done) done(w, c);
                       if (answer && *answer == 0 && go) go(w, c);
                     },
                     cx);
}

std::optional<std::string> active_window_id(const TabView& v) {
  for (const auto& w : v.windows)
    if (w.active) return w.id;
  return std::nullopt;
}

// What a lost preview stands in with: it cannot say what runs there.
kc::Error lost_preview() { return kc::Error{"the preview did not come back", {}, {}}; }

}  // namespace

// ---- The confirmations

void ask_close_pane(Workspace& ws, const std::string& detail, CloseStep go, CloseStep done, Cx& cx) {
  ask(ws, ui::PromptLevel::warning, "Close this pane?", detail, {"Close", "Cancel"}, std::move(go), std::move(done),
      cx);
}
void ask_close_view_pane(Workspace& ws, const std::string& detail, CloseStep go, CloseStep done, Cx& cx) {
  ask_close_pane(ws, detail, std::move(go), std::move(done), cx);
}
void ask_close_shell(Workspace& ws, const std::vector<std::string>& names, CloseStep go, Cx& cx) {
  std::string joined;
  for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
  ask(ws, ui::PromptLevel::warning, "Close this shell?", "Still running in it: " + joined, {"Close", "Cancel"},
      std::move(go), nullptr, cx);
}
void ask_close_window(Workspace& ws, const std::string& name, const std::string& detail, CloseStep go, CloseStep done,
                      Cx& cx) {
  ask(ws, ui::PromptLevel::warning, fmt::format("Close window “{}”?", name), detail, {"Close", "Cancel"},
      std::move(go), std::move(done), cx);
}
void ask_end_session(Workspace& ws, const std::string& name, const std::string& detail, CloseStep go, CloseStep done,
                     Cx& cx) {
  ask(ws, ui::PromptLevel::critical, fmt::format("End session “{}”?", name), detail, {"End session", "Cancel"},
      std::move(go), std::move(done), cx);
}

// ---- Panes

void close_pane_flow(Workspace& ws, Cx& cx) {
  if (dispatch_shell_action(ws, "close-pane", cx)) return;
  auto s = focused_session(ws.group);
  TabView* v = ws.group.focused_view();
  if (!s || !v) return;
  PaneTarget target{s->first, s->second, v->client};
  std::string key = close_key("pane", target.machine, target.session, target.client);
  if (!claim(ws, key)) return;
  auto window = active_window_id(*v);
  auto flow = [target, key](Workspace& w, kc::Result<kc::mux::ClosePreview> r, Cx& c) {
    // A preview that failed cannot tell whether an agent runs there: ask,
    // never close at once.
    std::string detail;
    if (!r) detail = "What still runs in this window is not known: " + r.error().chain();
    else if (std::string running = running_list(*r); !running.empty())
      detail = "Still running in this window: " + running;
    auto go = [target](Workspace& w2, Cx& c2) { send_close_pane(w2, target, c2); };
    if (detail.empty()) {
      release(key)(w, c);
      go(w, c);
      return;
    }
    ask_close_pane(w, detail, go, release(key), c);
  };
  run_job_or_dropped(ws, cx, close_preview_job(connector_for(ws, target.machine), target.session, window), flow,
                     [flow](Workspace& w, Cx& c) { flow(w, kc::fail(lost_preview()), c); });
}

void send_close_pane(Workspace& ws, const PaneTarget& target, Cx& cx) {
  // The view asked about, wherever it is now; gone, nothing closes.
  bool there = false;
  for (auto& tab : ws.group.tabs)
    if (auto* t = tab.term())
      for (auto& v : t->views)
        there |= !v.local_shell && v.machine == target.machine && v.session == target.session &&
                 v.client == target.client;
  if (!there) return;
  run_job(ws, cx, mux_action_job(connector_for(ws, target.machine), target.session, "close-pane", target.client,
                                 std::nullopt),
          [](Workspace& w, kc::Result<void> r, Cx& c) { apply_action_result(w, std::move(r), c); });
}

void close_view_pane_flow(Workspace& ws, std::string pane, Cx& cx) {
  auto s = focused_session(ws.group);
  TabView* v = ws.group.focused_view();
  if (!s || !v) return;
  if (!is_local(s->first)) {
    log_info(kTarget, fmt::format("close pane {}: it is not on this machine", clean_label(pane)));
    return;
  }
  if (!is_pane_id(pane) || !kelm_session_name(s->second)) return;
  std::string key = close_key("view-pane", s->first, s->second, pane);
  if (!claim(ws, key)) return;
  auto flow = [pane, key](Workspace& w, kc::Result<kc::mux::ClosePreview> r, Cx& c) {
    std::string detail;
    if (!r) {
      detail = "What still runs in it is not known: " + r.error().chain();
    } else if (auto items = programs_in_pane(*r, pane); !items.empty()) {
      std::string joined;
      for (auto& i : items) joined += (joined.empty() ? "" : ", ") + i;
      detail = "Still running in it: " + joined;
    }
    auto go = [pane](Workspace& w2, Cx& c2) { kill_view_pane(w2, pane, c2); };
    if (detail.empty()) {
      release(key)(w, c);
      go(w, c);
      return;
    }
    ask_close_view_pane(w, detail, go, release(key), c);
  };
  run_job_or_dropped(ws, cx, close_preview_job(connector_for(ws, s->first), s->second, active_window_id(*v)), flow,
                     [flow](Workspace& w, Cx& c) { flow(w, kc::fail(lost_preview()), c); });
}

void on_view_pane_close(Workspace& ws, std::uint32_t view, std::string pane, Cx& cx) {
  focus_pressed_view(ws.group, view, cx);
  close_view_pane_flow(ws, std::move(pane), cx);
}

void kill_view_pane(Workspace& ws, const std::string& pane, Cx& cx) {
  auto* ready = std::get_if<LocalReady>(&ws.local_agent);
  if (!ready) return;
  run_job(ws, cx, kill_local_pane_job(ready->record, pane),
          [](Workspace& w, kc::Result<void> r, Cx& c) { apply_tmux_result(w, std::move(r), c); });
}

// ---- Windows

void on_window_tab_close(Workspace& ws, std::uint32_t view, std::string window_id, std::string name, Cx& cx) {
  TabView* v = ws.group.active_tab_view(view);
  if (!v || !is_window_id(window_id)) return;
  bool known = std::any_of(v->windows.begin(), v->windows.end(), [&](auto& w) { return w.id == window_id; });
  if (!known) return;
  focus_clicked_view(ws.group, view, cx);
  auto s = focused_session(ws.group);
  if (!s) return;
  close_window_flow(ws, s->first, s->second, window_id, clean_label(name), cx);
}

void close_window_flow(Workspace& ws, const SavedTarget& machine, const std::string& session,
                       const std::string& window_id, const std::string& name, Cx& cx) {
  if (!is_window_id(window_id)) return;
  std::string key = close_key("window", machine, session, window_id);
  if (!claim(ws, key)) return;
  auto flow = [machine, session, window_id, name, key](Workspace& w, kc::Result<kc::mux::ClosePreview> r, Cx& c) {
    ask_close_window(
        w, name, close_window_detail(r),
        [machine, session, window_id](Workspace& w2, Cx& c2) { send_close_window(w2, machine, session, window_id, c2); },
        release(key), c);
  };
  run_job_or_dropped(ws, cx, close_preview_job(connector_for(ws, machine), session, window_id), flow,
                     [flow](Workspace& w, Cx& c) { flow(w, kc::fail(lost_preview()), c); });
}

void send_close_window(Workspace& ws, const SavedTarget& machine, const std::string& session,
                       const std::string& window_id, Cx& cx) {
  run_job(ws, cx, close_window_job(connector_for(ws, machine), session, window_id),
          [](Workspace& w, kc::Result<void> r, Cx& c) { apply_close_window_result(w, std::move(r), c); });
}

// ---- Sessions

void preview_close(Workspace& ws, const SavedTarget& machine, const std::string& session,
                   std::optional<std::string> note, Cx& cx) {
  if (!kelm_session_name(session)) return;
  std::string key = close_key("session", machine, session, "");
  if (!claim(ws, key)) return;
  auto flow = [machine, session, note, key](Workspace& w, kc::Result<kc::mux::ClosePreview> r, Cx& c) {
    ask_end_session(
        w, session, end_session_detail(r, note),
        [machine, session](Workspace& w2, Cx& c2) { send_end_session(w2, machine, session, c2); }, release(key), c);
  };
  run_job_or_dropped(ws, cx, close_preview_job(connector_for(ws, machine), session, std::nullopt), flow,
                     [flow](Workspace& w, Cx& c) { flow(w, kc::fail(lost_preview()), c); });
}

void send_end_session(Workspace& ws, const SavedTarget& machine, const std::string& session, Cx& cx) {
  run_job(ws, cx, kill_session_job(connector_for(ws, machine), session),
          [](Workspace& w, kc::Result<void> r, Cx& c) { refresh_after_session_end(w, r, c); });
}

}  // namespace varlith::workspace
