#pragma once
// The window as the host of the desktop's own update check (the check is
// desktop/app/features/update_check): the steps run inside the workspace's
// update, and the chip is the frame's.

#include "desktop/app/features/update_check/update_check_flow.hpp"
#include "desktop/app/workspace/workspace.hpp"

namespace varlith::workspace {

class WindowHost;

// The window's part of the check's host.
class UpdateCheckPart final : public app_update::UpdateCheckHost {
 public:
  explicit UpdateCheckPart(WindowHost& w) : w_(w) {}
  app_update::UpdateCheck& flow() override;
  bool extra_window() const override;
  app_update::AppUpdate& chip() override;
  void save_window() override;
  bool used_before() const override;
  void show_whats_new(std::vector<core::feeds::Release> feed, const std::string& last_seen) override;

 private:
  WindowHost& w_;
};

}  // namespace varlith::workspace
