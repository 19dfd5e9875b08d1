// The workspace's side of its terminal views: making them (session views
// and local shells), what it does with their events, and the local shells'
// tabs, splits, multiplexer commands and closing.

#include "desktop/app/workspace/closing.hpp"
#include "desktop/app/workspace/frame.hpp"
#include "desktop/app/workspace/jobs.hpp"
#include "desktop/app/workspace/panes.hpp"
#include "desktop/app/machine/localjobs.hpp"
#include "desktop/app/workspace/workspace.hpp"
#include "desktop/app/shell/log.hpp"
#include "desktop/core/log.hpp"
#include "desktop/kit/prompt.hpp"
#include "fmt/format.h"

namespace varlith::workspace {

namespace te = api::terminal_event;
namespace ss = varlith::core::session_status;

namespace {

// The tab and tab view that hold the view, the first in tab order.
std::pair<std::size_t, TabView*> holder_of(PaneGroup& group, std::uint32_t view) {
  // The pointer reaches into the tab's own views vector, so adding or erasing a view there can
  // leave it dangling. Continuations in this file therefore carry the view's id and look it up
  // again.
  for (std::size_t i = 0; i < group.tabs.size(); i++)
    if (auto* t = group.tabs[i].term())
      for (auto& v : t->views)
        if (v.id == view) return {i, &v};
  // The index is one past the last tab here, so callers test the pointer before they use it on
  // group.tabs.
  return {group.tabs.size(), nullptr};
}


// Marks a view only while its tab is in the background. A view already marked returns early, so a
// program ringing repeatedly costs one redraw.
void bell_mark(PaneGroup& group, std::uint32_t view, Cx& cx) {
  auto [tab, v] = holder_of(group, view);
  if (!v || (group.active && *group.active == tab) || v->bell) return;
  v->bell = true;
  cx.notify();
}

// The terminal of a tab view, to reach from a continuation that may outlive it.
api::TerminalHandle term_of_view(PaneGroup& group, std::uint32_t view) {
  // Null both for a view that is gone and for one that has no terminal, as happens offline.
  auto [tab, v] = holder_of(group, view);
  if (!v || !v->view) return nullptr;
  return v->view->term;
}

// The terminal is looked up when the answer arrives, not when the file was asked for. If the view
// has closed by then, a failure has nowhere to go, while a file that did open still reaches the
// workspace.
void take_opened_file(Workspace& ws, std::uint32_t view, Result<api::OpenedFile> r, Cx& cx) {
  apply_view_open_result(ws, term_of_view(ws.group, view), std::move(r), cx);
}

// Runs the locale job once and lets take_locale_answer decide from its answer whether to try again
// and whether to redraw. A retry calls this function again with the same record and target.
void run_locale_check(Workspace& ws, varlith::core::AgentRecord rec, std::string target, Cx& cx) {
  run_job(ws, cx, fix_tmux_locale_job(rec, target, desktop_utf8_locale()),
          [rec, target](Workspace& w, LocaleAnswer a, Cx& c) {
            // The last argument says whether there is an executor, which the retry needs for its
            // timer.
            LocaleStep step = take_locale_answer(w.machine.locale, a, w.exec != nullptr);
            if (step.retry)
              w.machine.locale.timer = w.exec->after(std::chrono::milliseconds(1500),
                                                     [weak = c.weak_entity(), app = &c.app(), rec, target] {
                                                       // The timer holds the workspace weakly, so one that
                                                       // closes within the 1.5 s is not kept alive by it.
                                                       weak.update(*app, [&](Workspace& w2, Cx& c2) {
                                                         // The retry goes on only if done is false when the
                                                         // timer fires. A check that another connection began
                                                         // in the meantime has set it, and this one then
                                                         // gives way instead of running beside it.
                                                         if (w2.machine.locale.done) return;
                                                         w2.machine.locale.done = true;
                                                         run_locale_check(w2, rec, target, c2);
                                                       });
                                                     });
            if (step.redraw) c.notify();
          });
}

// The window a view waits for goes to the view's own session, which its
// client's attach makes: sent once the view is live, the agent finds no such
// session yet and selects the window in the session every other view shares,
// and the attach then starts the view at its first window.
void attached_steps(Workspace& ws, std::uint32_t view, Cx& cx) {
  auto [tab, v] = holder_of(ws.group, view);
  if (!v) return;
  // Taken out as it is read, so a later attach of the same view does not pull it back to this
  // window. A pending rename is taken only together with a window; without one it stays where it
  // is.
  auto index = std::exchange(v->pending_window, std::nullopt);
  if (!index) return;
  auto name = std::exchange(v->pending_rename, std::nullopt);
  run_job(ws, cx, switch_view_window_job(ws.machine.connector_for(v->machine), v->session, v->client, *index, name),
          [](Workspace& w, Result<void> r, Cx& c) { apply_pending_goto_result(w, std::move(r), c); });
}

// The first two steps run for each connection, even if the view has left its tab. The locale check
// is for this machine only and starts from whichever local view connects first.
void connection_steps(Workspace& ws, std::uint32_t view, Cx& cx) {
  apply_ui_mode(ws, cx);
  refresh_active_tab_panes(ws, cx);
  auto [tab, v] = holder_of(ws.group, view);
  if (!v || !is_local(v->machine) || ws.machine.locale.done) return;
  auto local = local_tmux_client(ws.group, ws.machine);
  // done is still false here, so the next local connection tries again.
  if (!local) return;
  // Set before the job starts, not when it answers, so a second view connecting meanwhile does not
  // start another check.
  ws.machine.locale.done = true;
  run_locale_check(ws, local->agent.record, local->target, cx);
}

// Opens a path clicked in a session view by asking tmux on this machine. A remote view, or a local
// side that is not ready, drops the click.
void file_steps(Workspace& ws, std::uint32_t view, const te::OpenFile& e, Cx& cx) {
  auto [tab, v] = holder_of(ws.group, view);
  const LocalReady* here = ws.machine.ready();
  if (!v || !is_local(v->machine) || !here) return;
  // A pane id names one pane; without one the view's own session, exactly,
  // so that a prefix never reaches another session.
  std::optional<std::string> target =
      e.pane && is_pane_id(*e.pane) ? e.pane : local_client_target(v->session, v->client);
  if (!target) return;
  run_job(ws, cx, open_pane_link_job(here->record, *target, e.path),
          [view](Workspace& w, Result<links::OpenedDocument> r, Cx& c) {
            // Rewraps the job's document as the path and text pair that local shells also answer
            // with, so both kinds of view finish in take_opened_file. An error is carried over
            // unchanged.
            Result<api::OpenedFile> file = r ? Result<api::OpenedFile>(std::pair{std::move(r->path), std::move(r->text)})
                                             : Result<api::OpenedFile>(varlith::core::fail(r.error()));
            take_opened_file(w, view, std::move(file), c);
          });
}

// Tells the view about the lack of ptys twice: at once with the figures last stored for its
// machine, if there are any, then again when a fresh reading comes back.
void pty_steps(Workspace& ws, std::uint32_t view, Cx& cx) {
  auto [tab, v] = holder_of(ws.group, view);
  if (!v || !v->view || !v->view->term) return;
  std::string label = is_local(v->machine) ? this_machine_name(ws) : std::get<RemoteTarget>(v->machine).name;
  std::optional<varlith::core::ptys::Ptys> known;
  const auto& ptys = ws.model.ptys.read(cx.app()).machine_ptys;
  if (auto it = ptys.find(v->machine); it != ptys.end()) known = it->second;
  v->view->term->show_no_pty(label, std::move(known));
  // The machine and terminal are copied out because v may no longer be valid when the job answers.
  SavedTarget machine = v->machine;
  auto term = v->view->term;
  run_job(ws, cx, pty_health_job(ws.machine.connector_for(machine)),
          [term, machine, label](Workspace& w, Result<std::optional<varlith::core::ptys::Health>> r, Cx& c) {
            apply_pty_details(w, term, machine, label, std::move(r), c);
          });
}

// Handles the events of a session view. The view may have left its tab by the time an event comes,
// so v can be null, and branches that need it test it or look it up themselves.
void on_session_view_event(Workspace& ws, std::uint32_t view, const api::TerminalEvent& e, Cx& cx) {
  auto [tab, v] = holder_of(ws.group, view);
  // Refreshed on each event, though only Changed uses the answer: a change in what is shown
  // outside the grid needs a full notify, while plain output needs just a repaint.
  const bool shown_changed = v && v->view && v->view->refresh_shown();
  std::visit(
      [&](const auto& ev) {
        using T = std::decay_t<decltype(ev)>;
        // The chain has no final else, so an event type without a branch is ignored silently and a
        // newly added one still compiles.
        if constexpr (std::is_same_v<T, te::Changed>) {
          if (shown_changed) cx.notify();
          else cx.notify_paint();
        } else if constexpr (std::is_same_v<T, te::Bell>) {
          bell_mark(ws.group, view, cx);
        } else if constexpr (std::is_same_v<T, te::Connected>) {
          connection_steps(ws, view, cx);
        } else if constexpr (std::is_same_v<T, te::Attached>) {
          attached_steps(ws, view, cx);
        } else if constexpr (std::is_same_v<T, te::ReportedClick>) {
          refresh_panes_soon(ws, cx);
        } else if constexpr (std::is_same_v<T, te::FocusPane>) {
          // Focus moves to the view in either mode. Selecting the pane in tmux follows only in ui
          // mode and only with a local tmux client.
          focus_pressed_view(ws.group, view, cx);
          if (!ws.ui_mode) return;
          if (auto local = local_tmux_client(ws.group, ws.machine))
            run_job(ws, cx, focus_local_pane_job(local->agent.record, ev.pane), [](Workspace& w, Result<void> r, Cx& c) {
              // A failure is only logged, and the layouts are read again either way, so the window
              // shows what tmux really has.
              if (!r) log(Level::Debug, kTarget, "focus pane: " + r.error().chain());
              poll_layouts(w, c);
              refresh_active_tab_panes(w, c);
            });
        } else if constexpr (std::is_same_v<T, te::DividerDragged>) {
          apply_ui_mode_to_views(ws, cx);
          poll_layouts(ws, cx);
        } else if constexpr (std::is_same_v<T, te::ClosePane>) {
          on_view_pane_close(ws, view, ev.pane, cx);
        } else if constexpr (std::is_same_v<T, te::OpenFile>) {
          file_steps(ws, view, ev, cx);
        } else if constexpr (std::is_same_v<T, te::Pressed>) {
          focus_pressed_view(ws.group, view, cx);
        } else if constexpr (std::is_same_v<T, te::ClaimedSize>) {
          reapply_ui_mode_soon(ws, cx);
        } else if constexpr (std::is_same_v<T, te::ReviewGhostShells>) {
          // Only leaves a request naming the machine; the notify brings the render that can pick
          // it up.
          if (v) ws.group.ghosts_request = v->machine;
          cx.notify();
        } else if constexpr (std::is_same_v<T, te::OutOfPtys>) {
          pty_steps(ws, view, cx);
        }
      },
      e);
}

// The counterpart for local shells, which have no tmux session behind them. Events about panes,
// attaching or window size have no branch here and are ignored.
void on_shell_view_event(Workspace& ws, std::uint32_t view, const api::TerminalEvent& e, Cx& cx) {
  auto [tab, v] = holder_of(ws.group, view);
  const bool shown_changed = v && v->view && v->view->refresh_shown();
  if (std::holds_alternative<te::Changed>(e)) {
    if (shown_changed) cx.notify();
    else cx.notify_paint();
  } else if (std::holds_alternative<te::Bell>(e)) bell_mark(ws.group, view, cx);
  else if (std::holds_alternative<te::Pressed>(e)) focus_pressed_view(ws.group, view, cx);
  else if (auto* open = std::get_if<te::OpenFile>(&e)) {
    // The terminal resolves the link itself, since a local shell has no tmux pane to ask.
    if (!v || !v->view || !v->view->term) return;
    run_job(ws, cx, v->view->term->open_link(open->path),
            [view](Workspace& w, Result<api::OpenedFile> r, Cx& c) { take_opened_file(w, view, std::move(r), c); });
  } else if (std::holds_alternative<te::ShellExited>(e)) {
    ws.group.close_shell_request = view;
    cx.notify();
    // The render that carries out the request is the frame's; until it
    // comes, the workspace does it after this update.
    cx.defer([view](Workspace& w, Cx& c) {
      // An empty request means the render has already carried it out, and closing again is
      // skipped.
      if (w.group.close_shell_request != view) return;
      w.group.close_shell_request.reset();
      close_local_pane(w, view, c);
    });
  }
}

// Ties a terminal's events to a handler. The callback holds the workspace weakly and passes the
// view's id, not a pointer, because views move as tabs and splits change. The subscription is kept
// in the slot, whose term must be set before this call.
template <class Handler>
void subscribe_view(TerminalItem& slot, std::uint32_t id, Handler handler, Cx& cx) {
  slot.events = slot.term->subscribe([weak = cx.weak_entity(), id, handler](const api::TerminalEvent& e, ui::App& app) {
    weak.update(app, [&](Workspace& ws, Cx& c) { handler(ws, id, e, c); });
  });
}

// What a pane with no terminal runs: nothing.
Task<std::vector<std::string>> no_programs() { co_return std::vector<std::string>{}; }

// The focused local shell of the active tab: its focused view, else its
// first, when that is a local shell.
TabView* focused_local_shell(PaneGroup& group) {
  auto* t = group.active_term();
  if (!t || t->views.empty()) return nullptr;
  TabView* v = nullptr;
  for (auto& x : t->views)
    if (x.id == t->focused) v = &x;
  // The focused id may match no view in the tab, so the first one stands in.
  if (!v) v = &t->views[0];
  // A focused session view gives null even when a local shell sits beside it in the same tab.
  return v->local_shell ? v : nullptr;
}

}  // namespace

// ---- settings, opened files, ghosts and ptys

void propagate_terminal_settings(PaneGroup& group, Cx& cx) {
  // Goes through background tabs too, so a tab brought forward later already has the new settings.
  for (auto& tab : group.tabs)
    if (auto* t = tab.term())
      for (auto& v : t->views)
        if (v.view && v.view->term) v.view->term->settings_changed();
  cx.notify();
}

void apply_view_open_result(Workspace& ws, std::weak_ptr<api::Terminal> view, Result<api::OpenedFile> answer,
                            Cx& cx) {
  // Only a failure needs the view. An opened file belongs to the workspace and is kept even when
  // the view has closed.
  if (!answer) {
    // A view closed meanwhile has nowhere to show it: dropped.
    if (auto t = view.lock()) t->show_open_failure(answer.error().chain());
    return;
  }
  ws.pending_open = std::move(*answer);
  cx.notify();
}

void on_ghosts_report(Workspace& ws, const SavedTarget& machine, std::optional<varlith::core::ptys::Ptys> ptys, Cx& cx) {
  // A report without figures leaves the stored ones alone, but the views below are still retried.
  if (ptys) machine_state(ws, cx.app()).store_ptys(machine, std::move(ptys));
  // SavedTarget compares a remote machine by slug and name.
  for (auto& tab : ws.group.tabs)
    if (auto* t = tab.term())
      for (auto& v : t->views) {
        if (!(v.machine == machine) || !v.view) continue;
        // The status is refreshed before it is tested, so a view that has found a pty since is not
        // retried.
        v.view->refresh_status();
        if (std::holds_alternative<ss::NoFreePty>(v.view->status)) v.view->retry();
      }
  cx.notify();
}

// The second half of pty_steps. A failed reading returns at once and leaves the earlier figures on
// screen; a reading that succeeds without figures shows the notice with none.
void apply_pty_details(Workspace& ws, api::TerminalHandle view, const SavedTarget& machine, std::string label,
                       Result<std::optional<varlith::core::ptys::Health>> r, Cx& cx) {
  if (!r) return;
  std::optional<varlith::core::ptys::Ptys> ptys;
  if (*r) ptys = (*r)->ptys;
  if (view) view->show_no_pty(std::move(label), ptys);
  // Comes after the view has been told, because the figures are moved into the store here. The
  // window is redrawn only when store_ptys returns true.
  if (ptys && machine_state(ws, cx.app()).store_ptys(machine, std::move(ptys))) cx.notify();
}

// ---- making views

void attach_session_view(Workspace& ws, TabView& v, Cx& cx) {
  // Offline a view keeps its place with no session behind it.
  if (!ws.exec || ws.run_offline) return;
  // The caller must have given the view its slot already; only the terminal is filled in here.
  auto& slot = *v.view;
  slot.term = api::make_terminal(cx.app(), *ws.exec,
                                 api::SessionTerminal{ws.machine.connector_for(v.machine), v.session, v.client, is_local(v.machine)});
  if (!slot.term) return;
  slot.term->set_machine_name(slot.machine_name);
  slot.focus = slot.term->focus_handle();
  subscribe_view(slot, v.id, on_session_view_event, cx);
}

// Makes the view and its shell but puts it in no tab; that is the caller's part. The id is drawn
// first because the event subscription captures it.
TabView open_local_shell(Workspace& ws, std::optional<std::string> folder, Cx& cx) {
  TabView v;
  v.id = ws.group.next_view_id++;
  v.machine = LocalTarget{};
  v.local_shell = true;
  auto slot = std::make_shared<TerminalItem>();
  slot->machine = LocalTarget{};
  slot->machine_name = this_machine_name(ws);
  slot->local_shell = true;
  if (ws.exec) slot->term = api::make_terminal(cx.app(), *ws.exec, api::ShellTerminal{std::move(folder)});
  if (slot->term) {
    slot->term->set_machine_name(slot->machine_name);
    slot->focus = slot->term->focus_handle();
    subscribe_view(*slot, v.id, on_shell_view_event, cx);
  } else {
    // With no terminal to lend its focus handle, the slot gets one of its own, so the pane can
    // still take focus.
    slot->focus = cx.app().focus_handle();
  }
  v.view = std::move(slot);
  return v;
}

// Hands the focused shell's working folder to the continuation. With no local shell in focus it
// runs inside this call with no folder; otherwise it runs later, when the job answers. Callers
// must cope with both.
void focused_shell_folder(Workspace& ws, Cx& cx, FolderContinuation then) {
  TabView* v = focused_local_shell(ws.group);
  if (!v || !v->view || !v->view->term) {
    then(ws, std::nullopt, cx);
    return;
  }
  const std::uint32_t id = v->id;
  run_job(ws, cx, v->view->term->working_folder(),
          [id, then = std::move(then)](Workspace& w, std::optional<std::string> folder, Cx& c) {
            // A shell gone meanwhile may have been reaped and its pid reused.
            if (!holder_of(w.group, id).second) folder.reset();
            then(w, std::move(folder), c);
          });
}

void add_local_shell_tab(Workspace& ws, std::optional<std::string> folder, Cx& cx) {
  TabView v = open_local_shell(ws, std::move(folder), cx);
  // Kept because v is moved into the tab before the layout's owner is activated and focused by
  // this id.
  const std::uint32_t id = v.id;
  Tab tab{term_tab_id(ws.group.next_tab_id++), TermContent{{}, SplitNode::of(id), id}};
  tab.term()->views.push_back(std::move(v));
  ws.group.tabs.push_back(std::move(tab));
  activate_tab_at(ws, ws.group.tabs.size() - 1, cx);
  focus_tab_view(ws, id, cx);
}

void new_shell(Workspace& ws, Cx& cx) {
  // The new shell starts in the folder of the focused one, or with no folder given if there is
  // none.
  focused_shell_folder(ws, cx, [](Workspace& w, std::optional<std::string> folder, Cx& c) {
    add_local_shell_tab(w, std::move(folder), c);
  });
}

void split_local_shell(Workspace& ws, bool vertical, Cx& cx) {
  if (!ws.group.active_term()) {
    new_shell(ws, cx);
    return;
  }
  const TabView* before = focused_local_shell(ws.group);
  // Empty when the focused view is not a local shell; the later comparison then expects that still
  // to be so.
  const std::optional<std::uint32_t> asked = before ? std::optional(before->id) : std::nullopt;
  focused_shell_folder(ws, cx, [vertical, asked](Workspace& w, std::optional<std::string> folder, Cx& c) {
    // The split goes beside what had focus when it was asked for, or nowhere.
    const TabView* now = focused_local_shell(w.group);
    // Asked from shell 7 with shell 9 focused by the time the folder is known, 9 differs from 7
    // and nothing happens. The test comes before open_local_shell, so no shell is started only to
    // be thrown away.
    if (!w.group.active_term() || (now ? std::optional(now->id) : std::nullopt) != asked) return;
    add_local_shell_split(w, open_local_shell(w, std::move(folder), c), vertical, c);
  });
}

void add_local_shell_split(Workspace& ws, TabView v, bool vertical, Cx& cx) {
  auto* t = ws.group.active_term();
  if (!t) return;
  const std::uint32_t id = v.id;
  t->views.push_back(std::move(v));
  // When the focused view has no leaf in the layout, the whole old layout becomes one half of a
  // new root and the new shell the other, at 0.5 each.
  if (!insert_split(t->layout, t->focused, id, vertical, false)) {
    SplitNode root;
    root.vertical = vertical;
    root.ratios = {0.5f, 0.5f};
    root.children = {std::move(t->layout), SplitNode::of(id)};
    t->layout = std::move(root);
  }
  focus_tab_view(ws, id, cx);
  save_tabs(ws, cx);
  cx.notify();
}

void close_local_pane(Workspace& ws, std::uint32_t view, Cx& cx) {
  auto [tab, v] = holder_of(ws.group, view);
  if (!v) return;
  // The active tab goes through close_view. The rest of this function does the same bookkeeping
  // for a background tab, without taking focus away from the active one.
  if (ws.group.active && *ws.group.active == tab) {
    close_view(ws, view, cx);
    return;
  }
  auto* t = ws.group.tabs[tab].term();
  if (t->views.size() < 2) {
    close_tab_at(ws, tab, cx);
    return;
  }
  // Read before the leaf is removed, to choose the next focus in layout order: with leaves 4, 5, 6
  // and 5 closing while focused, focus goes to 4.
  auto ids = layout_view_ids(t->layout);
  remove_view_leaf(t->layout, view);
  std::erase_if(t->views, [&](const TabView& x) { return x.id == view; });
  if (t->focused == view) {
    auto next = std::find_if(ids.begin(), ids.end(), [&](std::uint32_t i) { return i != view; });
    // views[0] exists, since the tab had at least two views before the erase.
    t->focused = next != ids.end() ? *next : t->views[0].id;
  }
  save_tabs(ws, cx);
  cx.notify();
}


// Asks first when programs still run in the shell. A pane without a terminal reports none and so
// closes without a question, through the same path.
void confirm_close_local_pane(Workspace& ws, std::uint32_t view, Cx& cx) {
  auto [tab, v] = holder_of(ws.group, view);
  if (!ws.exec) return;
  auto running = v && v->view && v->view->term ? v->view->term->running_programs() : no_programs();
  run_job(ws, cx, std::move(running), [view](Workspace& w, std::vector<std::string> names, Cx& c) {
    // The pane may have gone while its programs were being listed, for instance because the shell
    // exited.
    if (!holder_of(w.group, view).second) return;
    // With nothing running, or no window to ask in, the pane closes straight away.
    if (names.empty() || !w.window || !w.exec) {
      close_local_pane(w, view, c);
      return;
    }
    ask_close_shell(w, names, [view](Workspace& w2, Cx& c2) { close_local_pane(w2, view, c2); }, c);
  });
}

// Returns false when no local shell has focus or the action is unknown, leaving it for the caller
// to handle. True means the action was taken up, not finished: splitting, opening and closing may
// still wait on a job.
bool dispatch_shell_action(Workspace& ws, std::string_view action, Cx& cx) {
  TabView* v = focused_local_shell(ws.group);
  if (!v) return false;
  if (action == "next-pane" || action == "prev-pane") {
    cycle_view(ws, action == "next-pane" ? 1 : -1, cx);
  } else if (action == "new-window") {
    new_shell(ws, cx);
  } else if (action == "split-down" || action == "split-right") {
    // Down passes vertical as true and right as false.
    split_local_shell(ws, action == "split-down", cx);
  } else if (action == "close-pane") {
    confirm_close_local_pane(ws, v->id, cx);
  } else {
    return false;
  }
  return true;
}

}  // namespace varlith::workspace
