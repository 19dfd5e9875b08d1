#pragma once
// Updating kelm on a machine, the steps on the window: which version each
// reachable machine runs and the newest release, the card that asks first,
// the request to the machine's agent and the watch that follows it until it
// is done, failed or lost. Every outcome is one state per machine in the model
// (model::Upgrades), which the sidebar's update chip and menu show.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop/app/features/upgrade/upgrade.hpp"
#include "desktop/app/workspace/workspace.hpp"
#include "desktop/core/records/calls.hpp"
#include "desktop/core/records/feeds.hpp"

namespace varlith::workspace {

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

// ---- Steps on the workspace

// Each reachable machine's version read again; the newest release at most
// every 600 s.
void check_machine_versions(Workspace& ws, Cx& cx);
// One machine's version answer: kept, and redrawn only when the chip or the
// menu could look different. A failed read keeps what was known.
void store_machine_update_info(Workspace& ws, const SavedTarget& machine,
                               varlith::core::Result<varlith::core::version::Version> r, Cx& cx);
void store_latest_kelm_version(Workspace& ws, varlith::core::Result<std::string> r, Cx& cx);

// The machine menu's update entry and the offer chip: the card, after the
// releases are read; or a state at once when no update can be asked for.
void start_machine_upgrade(Workspace& ws, const SavedTarget& machine, Cx& cx);
void open_upgrade_card(Workspace& ws, std::string name, std::string target,
                       std::vector<varlith::core::feeds::Release> releases, const SavedTarget& machine, Cx& cx);
// The card's Update (and Enter): the request sent; Cancel (and Escape).
void confirm_machine_upgrade(Workspace& ws, Cx& cx);
void dismiss_upgrade_card(Workspace& ws, Cx& cx);
void toggle_upgrade_changes(Workspace& ws, const std::string& version, Cx& cx);
// A click on "Update failed" or "Cannot update".
void dismiss_upgrade_state(Workspace& ws, const SavedTarget& machine, Cx& cx);

void apply_upgrade_request_answer(Workspace& ws, const SavedTarget& machine, std::string requested,
                                  varlith::core::Result<varlith::core::answers::UpgradeStarted> answer, Cx& cx);
// Running "checking" since now, and a poll every second until an answer
// ends it.
void watch_machine_upgrade(Workspace& ws, const SavedTarget& machine, std::string target, Cx& cx);
// One poll's answer; whether the watch goes on. `misses` counts the polls
// in a row without an answer.
bool apply_upgrade_poll(Workspace& ws, varlith::core::Result<varlith::core::answers::UpgradeStatus> r,
                        const SavedTarget& machine, UpgradeTime since, std::uint32_t& misses,
                        const std::string& target, Cx& cx);
void finish_upgrade_watch(Workspace& ws, const SavedTarget& machine, std::string version, Cx& cx);

}  // namespace varlith::workspace
