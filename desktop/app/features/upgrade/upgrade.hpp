#pragma once
// Updating kelm on a machine, the parts that need no window: the sentences
// of the states, what an answer of the machine's agent leads to, the
// requests, the changelog between two versions and the watch's pace. The
// workspace's steps (desktop/app/workspace/upgrade.hpp) run them and keep
// the outcome in the model (model::Upgrades).

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop/app/model/upgrades.hpp"
#include "desktop/core/connector.hpp"
#include "desktop/core/records/calls.hpp"
#include "desktop/core/records/feeds.hpp"
#include "desktop/core/records/version.hpp"

namespace varlith::upgrades {

namespace model = varlith::workspace::model;
using model::UpgradeState;
using model::UpgradeTime;

// ---- Texts and answers

inline constexpr std::string_view kTooOld = "This kelm is too old to update from here: run kelm upgrade on it";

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

// A machine's version answer as far as updating it needs, and whether two
// of them could make the chip or the menu look different (a change of
// `running`, `why`, `detail` or `handover` alone draws nothing new).
model::MachineUpdateInfo info_of_answer(const varlith::core::version::Version& v);
bool looks_different(const model::MachineUpdateInfo& a, const model::MachineUpdateInfo& b);

// ---- Jobs

// The machine's version, through its connector.
varlith::core::Task<varlith::core::Result<varlith::core::version::Version>> machine_version_job(
    varlith::core::Connector c);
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

// ---- The watch's pace

// How many polls in a row without an answer make a period: 15 for a
// machine whose kelm keeps a vault, which is slower to come back, else 5.
std::uint32_t upgrade_watch_period(const model::MachineUpdateInfo* info);
// Whether this poll asks for a freshly opened target: only for another
// machine, after each full period of polls without an answer.
bool upgrade_poll_fresh(const varlith::core::state::SavedTarget& machine, std::uint32_t misses, std::uint32_t period);

}  // namespace varlith::upgrades
