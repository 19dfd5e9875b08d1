#pragma once
// The window as the host of its kelm updates (the flow is
// desktop/app/features/upgrade): the steps run inside the workspace's
// update, on its clock and its loops.

#include "desktop/app/features/upgrade/upgrade.hpp"
#include "desktop/app/features/upgrade/upgrade_flow.hpp"
#include "desktop/ui/core/app.hpp"

namespace varlith::workspace {

class Workspace;
using Cx = ui::Context<Workspace>;

using model::UpgradeState;
using model::UpgradeTime;

class WindowHost;

// The window's part of the update flow's host.
class UpgradePart final : public upgrades::UpgradeHost {
 public:
  explicit UpgradePart(WindowHost& w) : w_(w) {}
  upgrades::UpgradeFlow& flow() override;
  std::optional<std::string> local_slug() const override;
  void local_agent_updated(core::AgentRecord record, core::version::Version version) override;
  void close_machine_menu() override;

 private:
  WindowHost& w_;
};

}  // namespace varlith::workspace
