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

// The parts that need no window (desktop/app/features/upgrade).
using upgrades::cannot_update_text;
using upgrades::failed_upgrade_state;
using upgrades::releases_for_upgrade;
using upgrades::RequestOutcome;
using upgrades::upgrade_changelog_job;
using upgrades::upgrade_poll_fresh;
using upgrades::upgrade_request_job;
using upgrades::upgrade_request_outcome;
using upgrades::upgrade_status_job;
using upgrades::upgrade_watch_period;
using upgrades::WatchUpgrade;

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
