// The workspace's side of project files: the focused view, the window's
// file choosers, and the close flow.
#include "desktop/app/workspace/project.hpp"

#include "desktop/app/workspace/closing.hpp"
#include "desktop/app/workspace/flow_host.hpp"

namespace varlith::workspace {

ProjectPart::ProjectPart(WindowHost& w) : ws_(w.ws), cx_(w.cx) {}

projects::ProjectFlow& ProjectPart::flow() { return ws_.project; }

void ProjectPart::focus_active_tab() {
  if (ws_.group.active) focus_tab_content(ws_, *ws_.group.active, cx_);
}

std::optional<std::pair<SavedTarget, std::string>> ProjectPart::focused_session() {
  return workspace::focused_session(ws_.group);
}

std::optional<std::int64_t> ProjectPart::focused_window_index() {
  TabView* v = ws_.group.focused_view();
  return v ? v->active_window() : std::nullopt;
}

void ProjectPart::focus_local_session(const std::string& session) {
  focus_session(ws_, LocalTarget{}, session, cx_);
}

void ProjectPart::refresh_local_machine() { workspace::refresh_local_machine(ws_, cx_); }

void ProjectPart::preview_close(const SavedTarget& machine, const std::string& session,
                                 std::optional<std::string> note) {
  workspace::preview_close(ws_, machine, session, std::move(note), cx_);
}

std::function<void(ui::PickResult)> ProjectPart::answer_later(Picked then) {
  return [post = Hosted<projects::ProjectHost>(ws_, cx_).poster(), then = std::move(then)](ui::PickResult r) {
    post([then, r = std::move(r)](projects::Host& h) mutable { then(h, std::move(r)); });
  };
}

bool ProjectPart::pick_save_path(const ui::SaveOptions& o, Picked then) {
  if (!ws_.window || !ws_.exec) return false;
  cx_.app().platform().pick_save_path(ws_.window->native(), o, answer_later(std::move(then)));
  return true;
}

bool ProjectPart::pick_paths(const ui::PickOptions& o, Picked then) {
  if (!ws_.window || !ws_.exec) return false;
  cx_.app().platform().pick_paths(ws_.window->native(), o, answer_later(std::move(then)));
  return true;
}

}  // namespace varlith::workspace
