#pragma once
// Updating kelm on a machine: which version each reachable machine runs and
// the newest release, the card that asks first, the request to the
// machine's agent and the watch that follows it until it is done, failed or
// lost. Every outcome is one state per machine in the model
// (model::Upgrades), which the sidebar's update chip and menu show.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop/app/workspace/workspace.hpp"
#include "desktop/core/records/calls.hpp"
#include "desktop/core/records/feeds.hpp"

namespace varlith::workspace {

using model::UpgradeState;
using model::UpgradeTime;

// ---- Texts

// The sentence for a machine that cannot update itself from here.
std::string cannot_update_text(std::string_view why, std::string_view detail);
// The state of an answer whose `state` is "failed": Cannot when it names a
// `why` (its `reason`, else the sentence of the why), else Failed with its
// `reason` ("the update stopped" without one) and " · still running v{}"
// when it names the version the machine still runs.
UpgradeState failed_upgrade_state(const varlith::core::answers::UpgradeStatus& a, UpgradeTime now);

// What the answer to POST /api/upgrade leads to: a watch of the target, or
// a final state. Only a 202 starts a watch.
struct WatchUpgrade {
  std::string target;
};
using RequestOutcome = std::variant<WatchUpgrade, UpgradeState>;
RequestOutcome upgrade_request_outcome(const varlith::core::Result<varlith::core::answers::UpgradeStarted>& answer,
                                       std::string_view requested, UpgradeTime now);

// ---- Jobs

// POST /api/upgrade with {} (20 s): the status beside the decoded record.
varlith::core::Task<varlith::core::Result<varlith::core::answers::UpgradeStarted>> upgrade_request_job(
    varlith::core::Connector c);
// GET /api/upgrade; outside 2xx an error naming the status. `fresh` asks
// the connector for a newly opened target.
varlith::core::Task<varlith::core::Result<varlith::core::answers::UpgradeStatus>> upgrade_status_job(
    varlith::core::Connector c, bool fresh);
// kelm's changelog, the releases from < v <= to, newest first (stable);
// empty when it cannot be read.
std::vector<varlith::core::feeds::Release> releases_for_upgrade(const std::vector<varlith::core::feeds::Release>& feed,
                                                                std::string_view from, std::string_view to);
varlith::core::Task<std::vector<varlith::core::feeds::Release>> upgrade_changelog_job(std::string from, std::string to);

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
// How many polls in a row without an answer make a period: 15 for a
// machine whose kelm keeps a vault, which is slower to come back, else 5.
std::uint32_t upgrade_watch_period(const model::MachineUpdateInfo* info);
// Whether this poll asks for a freshly opened target: only for another
// machine, after each full period of polls without an answer.
bool upgrade_poll_fresh(const SavedTarget& machine, std::uint32_t misses, std::uint32_t period);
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
