#include "desktop/app/workspace/seams/seams.hpp"

#include "desktop/app/workspace/jobs.hpp"
#include "desktop/app/workspace/workspace_app.hpp"
#include "desktop/ui/test/driver.hpp"

namespace varlith::workspace::seams {

using namespace std::chrono_literals;

ui::AppWindow* Seams::first_window() const {
  auto windows = app.windows();
  return windows.empty() ? nullptr : windows[0];
}

std::optional<WorkspaceEntity> Seams::workspace() const {
  ui::AppWindow* w = first_window();
  return w ? workspace_of(app, w) : std::nullopt;
}

void Seams::with_workspace(const std::function<void(Workspace&, Cx&)>& fn) {
  if (auto e = workspace()) e->update(app, fn);
}

void Seams::count_redraws() {
  if (counting_) return;
  if (auto e = workspace()) {
    redraw_sub_ = app.observe_raw(e->id(), [this](ui::App&) { redraws++; });
    counting_ = true;
  }
}

void say(const ordered_json& j) {
  std::printf("%s\n", j.dump().c_str());
  std::fflush(stdout);
}

void settle(ui::Executor& exec) {
  ui::test::DriverLoop(exec, [] { return jobs_in_flight() + api::view_jobs_in_flight(); }, 15s).settle();
}

ordered_json machine_json(const SavedTarget& m) {
  if (is_local(m)) return "local";
  auto& r = std::get<RemoteTarget>(m);
  return {{"slug", r.slug}, {"name", r.name}};
}

std::optional<SavedTarget> machine_arg(const std::string& text) {
  if (text == "local") return LocalTarget{};
  auto colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  return RemoteTarget{text.substr(0, colon), text.substr(colon + 1)};
}

}  // namespace varlith::workspace::seams
