#pragma once
// The window as the host of its rename card (the flow is
// desktop/app/features/rename): the steps run inside the workspace's
// update, and a tmux window is renamed through the view that shows it.

#include "desktop/app/features/rename/rename_flow.hpp"
#include "desktop/app/workspace/workspace.hpp"

namespace varlith::workspace {

class WindowHost;

// The window's part of the rename card's host.
class RenamePart final : public renames::RenameHost {
 public:
  explicit RenamePart(WindowHost& w);
  renames::RenameFlow& flow() override;
  ui::Subscription on_enter(const ui::Entity<kit::TextInput>& input, Step step) override;
  core::Task<core::Result<core::machines::Machine>> machine_rename_job(std::string slug,
                                                                       std::optional<std::string> name) override;
  std::optional<core::Task<core::Result<void>>> window_rename_job(const renames::WindowTarget& target,
                                                                  const std::string& name) override;
  void refresh_panes() override;

 private:
  Workspace& ws_;
  Cx& cx_;
};

}  // namespace varlith::workspace
