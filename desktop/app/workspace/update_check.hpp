#pragma once
// The window as the host of the desktop's own update check (the check is
// desktop/app/features/update_check): the steps run inside the workspace's
// update, and the chip is the frame's.

#include "desktop/app/features/update_check/update_check_flow.hpp"
#include "desktop/app/workspace/workspace.hpp"

namespace varlith::workspace {

// The workspace as the check's host, for one update.
class UpdateCheckSteps final : public app_update::UpdateCheckHost {
 public:
  UpdateCheckSteps(Workspace& ws, Cx& cx) : ws_(ws), cx_(cx) {}
  app_update::UpdateCheck& flow() override;
  ui::App& app() override;
  bool extra_window() const override;
  app_update::AppUpdate& chip() override;
  void notify() override;
  void run(core::Task<Step> job, Step dropped) override;

 private:
  Workspace& ws_;
  Cx& cx_;
};

}  // namespace varlith::workspace
