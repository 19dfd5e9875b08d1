/*
 * Gives the driver's commands one way to reach the first window's workspace, count its redraws and
 * wait for the work they start.
 */
#include "desktop/app/workspace/seams/seams.hpp"

#include "desktop/app/workspace/jobs.hpp"
#include "desktop/app/workspace/workspace_app.hpp"
#include "desktop/ui/test/driver.hpp"

namespace varlith::workspace::seams {

using namespace std::chrono_literals;

std::optional<WorkspaceEntity> Seams::workspace() const {
  ui::AppWindow* w = first_window();
  return w ? workspace_of(app, w) : std::nullopt;
}

void Seams::with_workspace(const std::function<void(Workspace&, Cx&)>& fn) {
  if (auto e = workspace()) e->update(app, fn);
}

void Seams::count_redraws() {
  // Keeps to one subscription; without a workspace the flag stays unset, so a later call tries
  // again.
  if (counting_) return;
  if (auto e = workspace()) {
    redraw_sub_ = app.observe_raw(e->id(), [this](ui::App&) { redraws++; });
    counting_ = true;
  }
}

void settle(ui::Executor& exec) {
  ui::test::DriverLoop(exec, [] { return jobs_in_flight() + api::view_jobs_in_flight(); }, 15s).settle();
}

}  // namespace varlith::workspace::seams
