// The calls every feature's flow makes, over the workspace; and the parts
// of the window each feature alone asks for.
#include "desktop/app/workspace/flow_host.hpp"

#include "desktop/app/workspace/account.hpp"
#include "desktop/app/workspace/adoption.hpp"
#include "desktop/app/workspace/closing.hpp"
#include "desktop/app/workspace/frame.hpp"
#include "desktop/app/workspace/jobs.hpp"
#include "desktop/app/workspace/project.hpp"
#include "desktop/app/workspace/refresh.hpp"
#include "desktop/app/workspace/rename.hpp"
#include "desktop/app/workspace/restore_prompt.hpp"
#include "desktop/app/workspace/update_check.hpp"
#include "desktop/app/workspace/upgrade.hpp"

namespace varlith::workspace {

// Answers a flow's calls with the workspace and context of the update this host was built for.
// What finishes later (a prompt's answer, a job, a timer, a post) does not come back to this host:
// each continuation builds a new WindowHost from the workspace and context it is handed then. The
// features' parts are made on first request and kept in parts_ for as long as the host lives.
ui::App& WindowHost::app() { return cx.app(); }
const model::Model& WindowHost::model() const { return ws.model; }

std::chrono::steady_clock::time_point WindowHost::now() const {
  // The executor's clock comes first, as after() sets its timers on that executor.
  return ws.exec ? ws.exec->clock().now() : std::chrono::steady_clock::now();
}

void WindowHost::notify() { cx.notify(); }

void WindowHost::focus(ui::FocusHandle h) {
  if (ws.window) ws.window->focus(h);
}

void WindowHost::focus_window() {
  if (ws.window) ws.window->focus(ws.focus_handle);
}

core::Connector WindowHost::connector_for(const SavedTarget& machine) const { return ws.machine.connector_for(machine); }
std::string WindowHost::this_machine_name() const { return workspace::this_machine_name(ws); }
void WindowHost::refresh_machines() { workspace::refresh_machines(ws, cx); }
void WindowHost::sidebar_notice(std::string text) { frame_of(ws).sidebar_notice = std::move(text); }

void WindowHost::ask(ui::PromptLevel level, std::string message, std::string detail,
                     std::vector<std::string> buttons, Answer then) {
  show_prompt_answer(ws, level, std::move(message), std::move(detail), std::move(buttons),
                     [then = std::move(then)](Workspace& w, std::optional<int> answer, Cx& c) {
                       // The asking update may be over by now, so neither this nor its cx is
                       // captured. No answer means the prompt went without a choice, or there was
                       // no window to ask in.
                       WindowHost h{w, c};
                       then(h, answer);
                     },
                     cx);
}

void WindowHost::run(core::Task<Step> job, Step dropped) {
  run_job_or_dropped(
      ws, cx, std::move(job),
      [](Workspace& w, Step step, Cx& c) {
        WindowHost h{w, c};
        step(h);
      },
      [dropped = std::move(dropped)](Workspace& w, Cx& c) {
        WindowHost h{w, c};
        dropped(h);
      });
}

ui::Timer WindowHost::after(std::chrono::milliseconds delay, Step step) {
  // Without an executor the step is never run, and the caller gets an empty timer.
  if (!ws.exec) return {};
  // The weak handle lets the workspace close while the timer is pending; the step is then skipped.
  return ws.exec->after(delay, [weak = cx.weak_entity(), app = &cx.app(), step = std::move(step)] {
    weak.update(*app, [&](Workspace& w, Cx& c) {
      WindowHost h{w, c};
      step(h);
    });
  });
}

api::FlowHost::Post WindowHost::poster() {
  ui::Poster poster = ws.exec ? ws.exec->poster() : ui::Poster();
  // Captures nothing of this host, so the function can outlive it and be called repeatedly, each
  // call posting its own step.
  return [poster, weak = cx.weak_entity(), app = &cx.app()](Step step) {
    poster.post([weak, app, step = std::move(step)] {
      weak.update(*app, [&](Workspace& w, Cx& c) {
        WindowHost h{w, c};
        step(h);
      });
    });
  };
}

namespace {

template <class Part, class Made>
bool make_if(std::type_index type, WindowHost& w, std::shared_ptr<void>& out) {
  // Matches the interface only: asking for UpgradeHost makes an UpgradePart, asking for
  // UpgradePart itself matches nothing. On a mismatch out stays empty and the caller's || chain
  // tries the next pair.
  if (type != std::type_index(typeid(Part))) return false;
  // Kept as the interface, so that the address handed out is the part's.
  out = std::shared_ptr<Part>(std::make_shared<Made>(w));
  return true;
}

}  // namespace

void* WindowHost::part_of(std::type_index type) {
  auto it = parts_.find(type);
  if (it == parts_.end()) {
    std::shared_ptr<void> made;
    (void)(make_if<upgrades::UpgradeHost, UpgradePart>(type, *this, made) ||
           make_if<app_update::UpdateCheckHost, UpdateCheckPart>(type, *this, made) ||
           make_if<accounts::AccountHost, AccountPart>(type, *this, made) ||
           make_if<closing::ClosingHost, ClosingPart>(type, *this, made) ||
           make_if<projects::ProjectHost, ProjectPart>(type, *this, made) ||
           make_if<renames::RenameHost, RenamePart>(type, *this, made) ||
           make_if<restores::RestoreHost, RestorePart>(type, *this, made) ||
           make_if<refresh::RefreshHost, RefreshPart>(type, *this, made) ||
           make_if<adoptions::AdoptionHost, AdoptionPart>(type, *this, made));
    // An unknown type is not remembered, so parts_ holds no null entries.
    if (!made) return nullptr;
    it = parts_.emplace(type, std::move(made)).first;
  }
  // The untyped pointer is valid only as the interface named by type, and only while this host
  // lives.
  return it->second.get();
}

}  // namespace varlith::workspace
