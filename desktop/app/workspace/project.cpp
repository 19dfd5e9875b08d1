// The workspace's side of project files: the focused view, the window's
// questions and file choosers, and the close flow.
#include "desktop/app/workspace/project.hpp"

#include "desktop/app/workspace/closing.hpp"
#include "desktop/app/workspace/frame.hpp"
#include "desktop/app/workspace/jobs.hpp"
#include "desktop/app/workspace/workspace.hpp"

namespace varlith::workspace {

projects::ProjectFlow& ProjectSteps::flow() { return ws_.project; }
ui::App& ProjectSteps::app() { return cx_.app(); }
const model::Model& ProjectSteps::model() const { return ws_.model; }
void ProjectSteps::notify() { cx_.notify(); }

void ProjectSteps::run(core::Task<Step> job, Step dropped) {
  run_flow_step<ProjectSteps>(ws_, cx_, std::move(job), std::move(dropped));
}

void ProjectSteps::focus(ui::FocusHandle h) {
  if (ws_.window) ws_.window->focus(h);
}

void ProjectSteps::focus_active_tab() {
  if (ws_.group.active) focus_tab_content(ws_, *ws_.group.active, cx_);
}

std::optional<std::pair<SavedTarget, std::string>> ProjectSteps::focused_session() {
  return workspace::focused_session(ws_.group);
}

std::optional<std::int64_t> ProjectSteps::focused_window_index() {
  if (TabView* v = ws_.group.focused_view())
    for (auto& w : v->windows)
      if (w.active) return w.index;
  return std::nullopt;
}

void ProjectSteps::focus_local_session(const std::string& session) {
  focus_session(ws_, LocalTarget{}, session, cx_);
}

void ProjectSteps::refresh_local_machine() { workspace::refresh_local_machine(ws_, cx_); }

void ProjectSteps::preview_close(const SavedTarget& machine, const std::string& session,
                                 std::optional<std::string> note) {
  workspace::preview_close(ws_, machine, session, std::move(note), cx_);
}

void ProjectSteps::ask(ui::PromptLevel level, std::string message, std::string detail,
                       std::vector<std::string> buttons, Then then) {
  show_prompt(ws_, level, std::move(message), std::move(detail), std::move(buttons),
              [then = std::move(then)](Workspace& w, int answer, Cx& c) {
                ProjectSteps h{w, c};
                then(h, answer);
              },
              cx_);
}

void ProjectSteps::sidebar_notice(std::string text) { frame_of(ws_).sidebar_notice = std::move(text); }

std::function<void(ui::PickResult)> ProjectSteps::answer_later(Picked then) {
  ui::Poster poster = ws_.exec->poster();
  return [poster, weak = cx_.weak_entity(), app = &cx_.app(), then = std::move(then)](ui::PickResult r) mutable {
    poster.post([weak, app, then, r = std::move(r)]() mutable {
      weak.update(*app, [&](Workspace& w, Cx& c) {
        ProjectSteps h{w, c};
        then(h, std::move(r));
      });
    });
  };
}

bool ProjectSteps::pick_save_path(const ui::SaveOptions& o, Picked then) {
  if (!ws_.window || !ws_.exec) return false;
  cx_.app().platform().pick_save_path(ws_.window->native(), o, answer_later(std::move(then)));
  return true;
}

bool ProjectSteps::pick_paths(const ui::PickOptions& o, Picked then) {
  if (!ws_.window || !ws_.exec) return false;
  cx_.app().platform().pick_paths(ws_.window->native(), o, answer_later(std::move(then)));
  return true;
}

}  // namespace varlith::workspace
