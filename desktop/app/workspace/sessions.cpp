// New sessions, the rename card's commit rule, the window's prompts,
// reopened tabs, the About prompt and the window's one-shot tasks.
#include <fmt/format.h>

#include "desktop/app/shell/log.hpp"
#include "desktop/app/workspace/frame.hpp"
#include "desktop/app/workspace/jobs.hpp"
#include "desktop/kit/prompt.hpp"

namespace varlith::workspace {

namespace kc = varlith::core;
using namespace std::chrono_literals;

// Returns a reference to one function kept for the life of the program, so assigning to the result
// changes where later input goes. enter_after_composed sends through it and first checks that it
// is not empty.
TerminalInput& terminal_input() {
  // Bytes go to the view's session as typed keys do.
  static TerminalInput fn = [](TerminalItem& item, std::string bytes) {
    // An item with no terminal drops the bytes.
    if (item.term) item.term->write_input(std::move(bytes));
  };
  return fn;
}

// Runs `then` once the user answers, or with nullopt when the prompt closes without an answer. The
// call itself returns as soon as the prompt is up. The answer arrives later, in a task that
// reaches the workspace through a weak handle and so does not keep it alive.
void show_prompt_answer(Workspace& ws, ui::PromptLevel level, std::string message, std::string detail,
                        std::vector<std::string> buttons,
                        std::function<void(Workspace&, std::optional<int>, Cx&)> then, Cx& cx) {
  // With no window or executor nothing can be shown, so `then` runs here, before this function
  // returns. Callers must cope with both timings.
  if (!ws.window || !ws.exec) {
    if (then) then(ws, std::nullopt, cx);
    return;
  }
  // The log names each prompt the window shows: what a user saw asked of
  // them reads there beside the actions that asked it.
  log_info(kTarget, "prompt: " + clean_label(message));
  // The record made here lasts as long as the prompt is open. It is found again by id, not by
  // position, because prompts may be answered in a different order from the one they were shown
  // in.
  FrameState& f = frame_of(ws);
  std::uint64_t id = ++f.last_prompt;
  // The texts are copied here because the call below moves them away.
  f.prompts.push_back({id, level, message, detail, buttons});
  auto rx = ui::prompt(*ws.window, *ws.exec, level, std::move(message), std::move(detail), std::move(buttons));
  auto weak = cx.weak_entity();
  ui::App* app = &cx.app();
  // The lambda captures nothing and takes all it needs as parameters. A coroutine's parameters
  // live in its own frame, while captures would live in the lambda object, which is gone by the
  // time the answer comes.
  auto task = [](ui::Receiver<int> rx, ui::WeakEntity<Workspace> weak, ui::App* app, std::uint64_t id,
                 std::function<void(Workspace&, std::optional<int>, Cx&)> then) -> ui::Task {
    auto answer = co_await rx;
    weak.update(*app, [&](Workspace& w, Cx& c) {
      // The record goes before `then` runs, so a callback that shows another prompt does not find
      // this one still listed.
      std::erase_if(frame_of(w).prompts, [&](const ShownPrompt& p) { return p.id == id; });
      if (then) then(w, answer ? std::optional<int>(*answer) : std::nullopt, c);
    });
  };
  // Finished tasks are swept out each time one is added, which keeps the list from growing with
  // every prompt shown.
  std::erase_if(ws.loops.tasks, [](const ui::Task& t) { return t.done(); });
  ws.loops.tasks.push_back(ws.exec->spawn(task(std::move(rx), weak, app, id, std::move(then))));
}

// For callers who care only about a real answer: `then` is skipped when the prompt closes
// unanswered or could not be shown. A null `then` is fine and makes the prompt a plain notice, as
// about() uses it.
void show_prompt(Workspace& ws, ui::PromptLevel level, std::string message, std::string detail,
                 std::vector<std::string> buttons, std::function<void(Workspace&, int, Cx&)> then, Cx& cx) {
  show_prompt_answer(ws, level, std::move(message), std::move(detail), std::move(buttons),
                     [then = std::move(then)](Workspace& w, std::optional<int> answer, Cx& c) {
                       if (answer && then) then(w, *answer, c);
                     },
                     cx);
}

// ---- new sessions

void new_session(Workspace& ws, std::optional<SavedTarget> machine_in, Cx& cx) {
  // No machine given means the local one.
  SavedTarget machine = machine_in.value_or(LocalTarget{});
  // The name comes from the last read of the machine's sessions; a clash is
  // the agent's refusal, shown like any other failure.
  std::vector<std::string> taken;
  // Names are gathered for the local machine only. For a remote one `taken` stays empty, and the
  // name is whatever next_desk_name gives for an empty list.
  if (is_local(machine))
    for (auto& s : ws.model.sessions.read(cx.app()).local_sessions) taken.push_back(s.name);
  std::string name = next_desk_name(taken);
  run_job_or_dropped(
      ws, cx, new_session_job(ws.machine.connector_for(machine), name),
      [machine, name](Workspace& w, kc::Result<void> r, Cx& c) { finish_new_session(w, std::move(r), machine, name, c); },
      [](Workspace&, Cx&) {});
}

void finish_new_session(Workspace& ws, kc::Result<void> r, const SavedTarget& machine, const std::string& name, Cx& cx) {
  if (!r) {
    // The sidebar copies this notice when it is next drawn, so the notify below is what brings it
    // on screen.
    frame_of(ws).sidebar_notice = "could not create a session: " + r.error().chain();
    cx.notify();
    return;
  }
  refresh_local_machine(ws, cx);
  focus_session(ws, machine, name, cx);
}

// ---- reopening a closed tab

void reopen_tab_request(Workspace& ws, Cx& cx) {
  // Takes the tab at the back of the closed list, so repeated requests work backwards through it.
  // The tab leaves the list before its sessions are checked, and is not put back if they turn out
  // to have ended.
  if (ws.group.closed_tabs.empty()) return;
  SavedTabs one{{std::move(ws.group.closed_tabs.back())}, 0};
  ws.group.closed_tabs.pop_back();
  // A set, so a layout with several views on one machine asks that machine once. A tab that is not
  // a terminal leaves it empty, and the sweep then runs over no machines.
  std::set<SavedTarget> targets;
  if (auto term = st::saved_tab_as<st::tab::Term>(one.tabs[0])) st::collect_layout_targets(term->root, targets);
  std::vector<SweepMachine> machines;
  for (auto& m : targets) machines.push_back({m, ws.machine.connector_for(m)});
  // Shared by both outcomes of the sweep: an answer passes the sessions it found, a dropped job
  // passes an empty set. Tabs are saved only after something was restored.
  auto finish = [](Workspace& w, SavedTabs one, const st::LiveSessions& live, Cx& c) {
    SavedTabs pruned = st::prune_saved_tabs(std::move(one), live);
    if (pruned.tabs.empty()) {
      show_prompt(w, ui::PromptLevel::info, "That tab's sessions have ended", "", {"OK"}, nullptr, c);
      return;
    }
    restore_tabs(w, std::move(pruned), c);
    save_tabs(w, c);
  };
  // Both callbacks hold their own copy of the tab, since either may be the one that runs.
  run_job_or_dropped(
      ws, cx, restore_sweep_job(std::move(machines)),
      [one, finish](Workspace& w, SweepAnswer a, Cx& c) { finish(w, one, a.sessions, c); },
      [one, finish](Workspace& w, Cx& c) { finish(w, one, {}, c); });
}

// ---- About

std::string prompt_detail_about(const MachineSide& machine) {
  // The second line appears only when the machine is ready and reports a non-empty mux version;
  // otherwise the version line stands alone.
  std::string detail = fmt::format("Version {}", app_update::kRunningVersion);
  if (auto* r = machine.ready(); r && !r->version.mux.empty())
    detail += fmt::format("\nThis machine: {} on {}", clean_label(r->version.mux), clean_label(r->version.hostname));
  return detail;
}

void about(Workspace& ws, Cx& cx) {
  show_prompt(ws, ui::PromptLevel::info, "Varlith", prompt_detail_about(ws.machine), {"OK"}, nullptr, cx);
}

// ---- one-shots

void enter_after_composed(Workspace& ws, std::uint32_t view, Cx&) {
  // Held weakly, so a view closed during the wait below is neither kept alive nor typed into. The
  // expired() test in the loop makes the first match win.
  std::weak_ptr<TerminalItem> slot;
  for (auto& tab : ws.group.tabs)
    if (auto* t = tab.term())
      for (auto& v : t->views)
        if (v.id == view && v.view && slot.expired()) slot = v.view;
  if (slot.expired() || !ws.exec) return;
  auto task = [](ui::Executor& exec, std::weak_ptr<TerminalItem> slot) -> ui::Task {
    // The Enter key, a carriage return (13), goes out on its own 120 ms after the call.
    co_await exec.sleep(120ms);
    if (auto s = slot.lock())
      if (auto& in = terminal_input()) in(*s, std::string(1, char(13)));
  };
  std::erase_if(ws.loops.tasks, [](const ui::Task& t) { return t.done(); });
  ws.loops.tasks.push_back(ws.exec->spawn(task(*ws.exec, std::move(slot))));
}

// Opens the composer on a session's view once that view has had time to appear. The wait is 100 ms
// when a view of the session was already there and 1400 ms when it was not.
void composer_after_notes(Workspace& ws, SavedTarget machine, std::string session, std::int64_t window, bool existed,
                          Cx& cx) {
  if (!ws.exec) return;
  auto task = [](ui::Executor& exec, ui::App* app, ui::WeakEntity<Workspace> weak, SavedTarget machine,
                 std::string session, std::int64_t window, std::chrono::milliseconds wait) -> ui::Task {
    co_await exec.sleep(wait);
    weak.update(*app, [&](Workspace& w, Cx& c) {
      // Looked up after the wait, because the tabs may have changed meanwhile. Only the active tab
      // is searched; if it has no matching view, nothing opens.
      auto* t = w.group.active_term();
      if (!t) return;
      for (auto& v : t->views)
        if (!v.local_shell && v.machine == machine && v.session == session) {
          // The window the notes are for, whichever the view last read
          // as the one in front.
          open_compose(w, v.id, c, window);
          return;
        }
    });
  };
  std::erase_if(ws.loops.tasks, [](const ui::Task& t) { return t.done(); });
  ws.loops.tasks.push_back(ws.exec->spawn(task(*ws.exec, &cx.app(), cx.weak_entity(), std::move(machine), std::move(session),
                                         window, existed ? 100ms : 1400ms)));
}

void put_notes_in_draft(Workspace& ws, const SavedTarget& machine, const std::string& session, std::int64_t window,
                        const std::string& pane, const std::string& notes, Cx& cx) {
  if (auto* composer = ws.modals.composer()) {
    // The open composer's text stays its own window's draft.
    composer->store_and_close(cx.app());
    // The draft key is machine, session and window joined by slashes: window 3 of local session
    // "desk" gives "local/desk/3". A remote machine puts its slug first.
    auto* r = std::get_if<RemoteTarget>(&machine);
    composer->append_to_draft(fmt::format("{}/{}/{}", r ? r->slug : std::string("local"), session, window), notes);
  }
  bool existed = false;
  for (auto& tab : ws.group.tabs)
    if (auto* t = tab.term())
      for (auto& v : t->views)
        if (!v.local_shell && v.machine == machine && v.session == session) existed = true;
  (void)pane;
  // `existed` has to be settled before this call, which may itself bring up a view of the session
  // and so hide that a longer wait is needed.
  goto_session_window(ws, machine, session, window, cx);
  composer_after_notes(ws, machine, session, window, existed, cx);
}

// The chooser answers through a callback, which does no work on the workspace itself. It posts to
// the executor, and the posted step reaches the workspace through the weak handle.
void pick_vault_folder(Workspace& ws, Cx& cx) {
  if (!ws.window || !ws.exec) return;
  ui::Poster poster = ws.exec->poster();
  auto weak = cx.weak_entity();
  ui::App* app = &cx.app();
  app->platform().pick_paths(ws.window->native(), ui::PickOptions{"Open as vault", true, false},
                             [poster, weak, app](ui::PickResult r) {
                               // A chooser that could not open says why; nothing
                               // else is opened in its place.
                               if (!r) {
                                 // Copied into a string of its own, because the result `r` does
                                 // not outlive the callback while the posted step runs later.
                                 std::string why = clean_label(r.error().message());
                                 poster.post([weak, app, why] {
                                   weak.update(*app, [&](Workspace& w, Cx& c) {
                                     show_prompt(w, ui::PromptLevel::warning, "No file chooser could be opened",
                                                 fmt::format("{}, so no folder can be chosen to open as a vault.", why),
                                                 {"OK"}, nullptr, c);
                                   });
                                 });
                                 return;
                               }
                               // A cancelled picker or an empty choice ends it here.
                               if (!*r || (*r)->empty()) return;
                               // The result has two layers, an error outside and an optional list
                               // inside, both checked by now. Only the first path is used.
                               std::string folder = (**r)[0];
                               poster.post([weak, app, folder] {
                                 weak.update(*app, [&](Workspace& w, Cx& c) { open_tab(w, "vault", folder_args(folder), c); });
                               });
                             });
}

}  // namespace varlith::workspace
