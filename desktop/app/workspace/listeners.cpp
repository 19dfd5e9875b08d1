// The workspace's action listeners: each looks at the active tab and its
// focused view and calls one operation of the workspace; the pane and
// window actions ask dispatch_shell_action first.
#include <algorithm>

#include <fmt/format.h>

#include "desktop/app/shell/actions.hpp"
#include "desktop/app/shell/log.hpp"
#include "desktop/app/online/online.hpp"
#include "desktop/app/shell/themes.hpp"
#include "desktop/app/workspace/flow_host.hpp"
#include "desktop/app/workspace/closing.hpp"
#include "desktop/app/workspace/project.hpp"
#include "desktop/app/workspace/account.hpp"
#include "desktop/app/workspace/frame.hpp"
#include "desktop/app/machine/localjobs.hpp"
#include "desktop/app/workspace/jobs.hpp"
#include "desktop/app/workspace/join_card.hpp"
#include "desktop/app/workspace/api/window_action.hpp"

namespace varlith::workspace {

namespace kc = varlith::core;

namespace {

// One of the project actions, run by the window's project flow.
template <class F>
void project_action(Workspace& ws, Cx& cx, F f) {
  // The host wraps this workspace and context for the length of one call; the flow itself lives in
  // the workspace and keeps its state between actions.
  Hosted<projects::ProjectHost> h{ws, cx};
  f(ws.project, h);
}

// A move on this machine through its tmux, else through the agent.
void move_pane(Workspace& ws, Direction d, Cx& cx) {
  // The shell action and the agent know only next and previous, so down and right count as
  // forward, up and left as back. Only the local tmux job receives the true direction.
  bool forward = d == Direction::down || d == Direction::right;
  if (dispatch_shell_action(ws, forward ? "next-pane" : "prev-pane", cx)) return;
  flag_focused_terminal(ws.group, cx);
  if (auto local = local_tmux_client(ws.group, ws.machine)) {
    // The panes and layouts are read again even when the move failed, so the window shows what
    // tmux really has; the failure itself is only logged.
    run_job(ws, cx, move_local_pane_job(local->agent.record, local->target, d), [](Workspace& w, kc::Result<void> r, Cx& c) {
      if (!r) log_info(kTarget, "tmux: " + r.error().chain());
      refresh_active_tab_panes(w, c);
      poll_layouts(w, c);
    });
    // The local job has taken the move, and going on would ask the agent for a second one.
    return;
  }
  if (forward) send_mux_command(ws, "next-pane", std::nullopt, cx);
  else select_pane_remote(ws, cx);
}

// Closes the smallest thing that makes sense: a pane if the shell action takes it, else the
// focused view, else the tab. A terminal tab with three views loses one and stays; one with a
// single view, or a tab that is no terminal, closes whole.
void close_tab_key(Workspace& ws, Cx& cx) {
  // The shell action is offered first, even when no tab is active.
  if (dispatch_shell_action(ws, "close-pane", cx) || !ws.group.active) return;
  std::size_t i = *ws.group.active;
  const TermContent* t = i < ws.group.tabs.size() ? ws.group.tabs[i].term() : nullptr;
  if (!t || t->views.size() < 2) close_tab_at(ws, i, cx);
  else close_view(ws, t->focused, cx);
}

// Closes the window only while another one is open. In the last window it closes the active tab
// instead, and does nothing if there is none.
void close_window_action(Workspace& ws, Cx& cx) {
  ui::App& app = cx.app();
  // The deferred call captures this pointer rather than the workspace, which goes away with the
  // window.
  ui::AppWindow* self = ws.window;
  bool other = false;
  for (auto* w : app.windows()) other = other || w != self;
  if (!other) {
    if (ws.group.active) close_tab_at(ws, *ws.group.active, cx);
    return;
  }
  // The window goes once this update is over: closing it from inside
  // would drop the workspace while it is being updated.
  app.defer([self](ui::App& a) {
    // Runs while the window still exists, since the next call takes it away.
    window_closing(a, self);
    a.close_window(self);
  });
}

// Makes a machine's row visible: opens the sidebar if needed and unfolds the machine. Settings are
// written only where something changes, so revealing a row already in view writes none.
void reveal_machine(Dock& dock, const std::string& key, Cx& cx) {
  if (dock.reveal()) {
    update_settings(cx.app(), [](st::Settings& s) { s.sidebarOpen = true; });
  }
  const auto& folded = settings(cx.app()).foldedMachines;
  if (std::find(folded.begin(), folded.end(), key) != folded.end())
    update_settings(cx.app(), [&](st::Settings& s) { std::erase(s.foldedMachines, key); });
  cx.notify();
}

// The account's sign-out and sign-in (desktop/app/features/account).
void sign_out(Workspace& ws, Cx& cx) {
  Hosted<accounts::AccountHost> h{ws, cx};
  ws.account.sign_out(h);
}
void sign_in(Workspace& ws, Cx& cx) {
  Hosted<accounts::AccountHost> h{ws, cx};
  ws.account.sign_in(h);
}

void show_qr(Workspace& ws, Cx& cx) {
  // Without a ready local agent there is no record to ask with, and the action does nothing.
  auto* ready = std::get_if<LocalReady>(&ws.machine.local_agent);
  if (!ready) return;
  // The card's link carries the token of the record the read was made with.
  run_job(ws, cx, tunnel_job(ready->record), [rec = ready->record](Workspace& w, kc::Result<kc::answers::Tunnel> r, Cx& c) {
    // The event takes a copy of the answer, so it has to come before the next line, which moves
    // the answer into the card.
    emit_event(w.model, c.app(), events::JoinQrRead{r});
    accounts::set_qr_card(c.app(), w.model, accounts::qr_card_of(this_machine_name(w), model::JoinAnswer{std::move(r), rec}));
    c.notify();
  });
}

void step_font(Cx& cx, int step) {
  // Step 0 restores the default size from a fresh Settings. Other steps are held between 8 and 28,
  // so one step up from 28 stays at 28.
  update_settings(cx.app(), [&](st::Settings& s) {
    s.fontSize = step == 0 ? st::Settings{}.fontSize : std::clamp(s.fontSize + float(step), 8.0f, 28.0f);
  });
}

void step_tab(Workspace& ws, int step, Cx& cx) {
  if (ws.group.tabs.empty()) return;
  // With no active tab the step counts from the first one.
  std::size_t n = ws.group.tabs.size(), a = ws.group.active.value_or(0);
  // Adding the count before the remainder keeps a step back from going negative: with 3 tabs,
  // stepping back from 0 gives (0 + 3 - 1) % 3 = 2, and stepping on from 2 gives 0.
  activate_tab_at(ws, std::size_t(int(a) + int(n) + step) % n, cx);
}

void move_active_tab(Workspace& ws, int step, Cx& cx) {
  if (!ws.group.active) return;
  std::size_t a = *ws.group.active;
  // Unlike step_tab, moving does not wrap: the first tab cannot go left, nor the last one right.
  if ((step < 0 && a == 0) || (step > 0 && a + 1 >= ws.group.tabs.size())) return;
  move_tab_to(ws, a, step < 0 ? a - 1 : a + 1, cx);
}

}  // namespace

// Flips the mode, stores it, and then brings the window, the panes and the views in line with it,
// in that order.
void toggle_mode(Workspace& ws, Cx& cx) {
  ws.ui_mode = !ws.ui_mode;
  frame_of(ws).mode_generation++;
  bool on = ws.ui_mode;
  update_settings(cx.app(), [&](st::Settings& s) { s.uiMode = on; });
  // Set again after the settings write, so the steps below work with the new mode even if that
  // write changed the field.
  ws.ui_mode = on;
  apply_ui_mode(ws, cx);
  refresh_active_tab_panes(ws, cx);
  apply_ui_mode_to_views(ws, cx);
  cx.notify();
}

// The dock decides the new state and the setting follows it, so the two agree after each toggle.
void toggle_sidebar(Dock& dock, Cx& cx) {
  bool open = dock.toggle();
  update_settings(cx.app(), [&](st::Settings& s) { s.sidebarOpen = open; });
  cx.notify();
}

// Matches the action by name and runs it. True means that the name was recognised, not that
// anything changed: ShowQr without a ready agent still returns true. False leaves the action to
// the caller.
bool run_workspace_action(Workspace& ws, const ui::Action& a, Cx& cx) {
  using namespace ::workspace;
  std::string_view n = a.name();
  auto is = [&](std::string_view name) { return n == name; };
  auto send = [&](const char* action) { send_mux_command(ws, action, std::nullopt, cx); };
  if (is(NextWindow::action_name)) send("next-window");
  else if (is(PrevWindow::action_name)) send("prev-window");
  else if (is(Zoom::action_name) || is(ZoomWindow::action_name)) send("zoom");
  else if (is(SplitRight::action_name)) {
    // The agent is asked only when the shell action did not take the split; the same holds for the
    // other actions that dispatch first.
    if (!dispatch_shell_action(ws, "split-right", cx)) send("split-right");
  } else if (is(SplitDown::action_name)) {
    if (!dispatch_shell_action(ws, "split-down", cx)) send("split-down");
  } else if (is(NewWindow::action_name)) {
    if (!dispatch_shell_action(ws, "new-window", cx)) send("new-window");
  } else if (is(NextPane::action_name)) {
    // Returns at once so that the pane is not flagged and moved a second time through the agent.
    // Unlike move_pane, this path does not try the local tmux.
    if (dispatch_shell_action(ws, "next-pane", cx)) return true;
    flag_focused_terminal(ws.group, cx);
    send("next-pane");
  } else if (is(PrevPane::action_name)) {
    if (dispatch_shell_action(ws, "prev-pane", cx)) return true;
    flag_focused_terminal(ws.group, cx);
    select_pane_remote(ws, cx);
  } else if (is(PaneUp::action_name)) move_pane(ws, Direction::up, cx);
  else if (is(PaneLeft::action_name)) move_pane(ws, Direction::left, cx);
  else if (is(PaneDown::action_name)) move_pane(ws, Direction::down, cx);
  else if (is(PaneRight::action_name)) move_pane(ws, Direction::right, cx);
  else if (is(ClosePane::action_name)) close_pane_flow(ws, cx);
  else if (is(SaveProject::action_name)) project_action(ws, cx, [](auto& f, auto& h) { f.ask_save(h, false); });
  else if (is(ArchiveProject::action_name)) project_action(ws, cx, [](auto& f, auto& h) { f.ask_save(h, true); });
  else if (is(OpenProject::action_name)) project_action(ws, cx, [](auto& f, auto& h) { f.open(h); });
  else if (is(CloseTab::action_name)) close_tab_key(ws, cx);
  else if (is(NewSession::action_name)) {
    // A new session starts from the focused session's target; with no focused session the choice
    // is left to new_session.
    auto s = focused_session(ws.group);
    new_session(ws, s ? std::optional<SavedTarget>(s->first) : std::nullopt, cx);
  } else if (is(CloseWindow::action_name)) close_window_action(ws, cx);
  else if (is(MergeWindows::action_name)) merge_windows(cx.app());
  else if (is(ReopenTab::action_name)) reopen_tab_request(ws, cx);
  else if (is(EqualizeViews::action_name)) {
    // Only a terminal tab has a layout to even out; for other tabs the save and redraw below still
    // run.
    if (auto* t = ws.group.active_term()) equalize_views(t->layout);
    save_tabs(ws, cx);
    cx.notify();
  } else if (is(RenameWindow::action_name)) rename_window_action(ws, cx);
  else if (is(ToggleMode::action_name)) toggle_mode(ws, cx);
  else if (is(ToggleSidebar::action_name)) toggle_sidebar(ws.dock, cx);
  else if (is(ShowAgentGraph::action_name)) {
    // One graph tab per session, scoped to the focused view's window.
    if (auto s = focused_session(ws.group)) {
      TabView* v = ws.group.focused_view();
      show_agent_graph(ws, s->first, s->second, v ? v->active_window() : std::nullopt, cx);
    }
  } else if (is(OpenVault::action_name)) pick_vault_folder(ws, cx);
  else if (const auto* at = a.as<OpenVaultAt>()) open_tab(ws, "vault", folder_args(at->path()), cx);
  else if (const auto* rm = a.as<RevealMachine>()) reveal_machine(ws.dock, rm->key(), cx);
  else if (is(About::action_name)) about(ws, cx);
  else if (is(CheckForUpdates::action_name)) start_update_check(ws, true, cx); else if (is(SignOut::action_name)) sign_out(ws, cx);
  else if (is(NewShell::action_name)) new_shell(ws, cx);
  else if (is(SignIn::action_name)) sign_in(ws, cx);
  else if (is(ShowQr::action_name)) show_qr(ws, cx);
  else if (is(SplitViewRight::action_name)) split_view(ws, false, std::nullopt, cx);
  else if (is(SplitViewDown::action_name)) split_view(ws, true, std::nullopt, cx);
  else if (is(NextView::action_name)) cycle_view(ws, 1, cx);
  else if (is(PrevView::action_name)) cycle_view(ws, -1, cx);
  else if (is(NextTab::action_name)) step_tab(ws, 1, cx);
  else if (is(PrevTab::action_name)) step_tab(ws, -1, cx);
  else if (is(MoveTabLeft::action_name)) move_active_tab(ws, -1, cx);
  else if (is(MoveTabRight::action_name)) move_active_tab(ws, 1, cx);
  else if (is(ToggleChat::action_name)) toggle_chat_view(ws, std::nullopt, cx);
  else if (is(Compose::action_name)) open_compose(ws, std::nullopt, cx);
  else if (is(ResizeLeft::action_name)) resize_focused_pane(ws, Direction::left, cx);
  else if (is(ResizeRight::action_name)) resize_focused_pane(ws, Direction::right, cx);
  else if (is(ResizeUp::action_name)) resize_focused_pane(ws, Direction::up, cx);
  else if (is(ResizeDown::action_name)) resize_focused_pane(ws, Direction::down, cx);
  else if (is(FontBigger::action_name)) step_font(cx, 1);
  else if (is(FontSmaller::action_name)) step_font(cx, -1);
  else if (is(FontReset::action_name)) step_font(cx, 0);
  else if (is(Minimize::action_name)) {
    if (ws.window) ws.window->native().minimize();
  } else if (is(FullScreen::action_name)) {
    if (ws.window) {
      auto& f = frame_of(ws);
      // The frame's own flag is flipped and handed to the window, so it is this flag, not a
      // question to the platform, that decides the direction.
      f.fullscreen = !f.fullscreen;
      ws.window->native().set_fullscreen(f.fullscreen);
    }
  } else {
    static constexpr std::string_view gotos[] = {Goto1::action_name, Goto2::action_name, Goto3::action_name,
                                                 Goto4::action_name, Goto5::action_name, Goto6::action_name,
                                                 Goto7::action_name, Goto8::action_name, Goto9::action_name};
    for (std::size_t i = 0; i < 9; i++)
      if (n == gotos[i]) {
        // Window indexes start at zero: Goto1 passes 0 and Goto9 passes 8.
        goto_window(ws, i, cx);
        return true;
      }
    // An action a view carries out itself.
    if (const api::WindowAction* run = api::find_window_action(cx.app(), n); run && ws.services) {
      (*run)(cx.app(), *ws.services);
      return true;
    }
    return false;
  }
  return true;
}

}  // namespace varlith::workspace
