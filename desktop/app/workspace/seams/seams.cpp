#include "desktop/app/workspace/seams/seams.hpp"

#include <thread>

#include "desktop/app/workspace/jobs.hpp"
#include "desktop/app/workspace/workspace_app.hpp"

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
  auto until = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < until) {
    size_t ran = exec.run_until_idle();
    if (ran == 0 && jobs_in_flight() == 0 && api::view_jobs_in_flight() == 0) return;
    if (ran == 0) std::this_thread::sleep_for(2ms);
  }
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
