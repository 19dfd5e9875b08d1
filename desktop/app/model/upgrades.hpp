#pragma once
// Which kelm a machine runs and whether a newer release is worth offering:
// the one comparison the update chip, the machine menu and the update job
// agree on.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop/app/model/machines.hpp"
#include "desktop/core/records/feeds.hpp"

namespace varlith::workspace::model {

struct MachineKelmVersion {
  std::string version;
  // The newest release the machine itself reports, when it reports one.
  std::optional<std::string> latest;
};

// The machine's kelm as its last version answer gave it; none before any
// answer. An empty newest release is one the machine does not report.
std::optional<MachineKelmVersion> machine_kelm_version(const Machines& machines,
                                                       const varlith::core::state::SavedTarget& machine);

// The version to offer the machine: its own newest release when that reads,
// else the fallback; only when it ranks strictly above what the machine
// runs. The text is returned as given, not normalised.
std::optional<std::string> newer_release(const MachineKelmVersion& m, const std::optional<std::string>& fallback);

// "v1.2.3" for "1.2.3"; a text already starting with "v" is left as it is.
std::string version_label(std::string_view version);

// ---- A kelm update on a machine, as the workspace follows it

using UpgradeTime = std::chrono::steady_clock::time_point;
namespace upgrade_state {
// Followed since `since`, which names the watch: an answer of a watch begun
// at another instant changes nothing. `state` is "checking" until the
// machine names its own step; `target` may be empty.
struct Running {
  std::string state, target;
  UpgradeTime since;
  bool operator==(const Running&) const = default;
};
struct Done {
  std::string version;
  UpgradeTime at;
  bool operator==(const Done&) const = default;
};
struct Failed {
  std::string message;
  UpgradeTime at;
  bool operator==(const Failed&) const = default;
};
// kelm there cannot update itself from here; the message says what to do.
struct Cannot {
  std::string message;
  UpgradeTime at;
  bool operator==(const Cannot&) const = default;
};
}  // namespace upgrade_state
using UpgradeState =
    std::variant<upgrade_state::Running, upgrade_state::Done, upgrade_state::Failed, upgrade_state::Cannot>;

// A machine's last version answer, as far as updating it needs: no
// `upgrade` from a kelm too old to report one.
struct MachineUpdateInfo {
  std::string version;
  std::optional<varlith::core::version::UpgradeInfo> upgrade;
  bool handover = false, adoptBrief = false, worktree = false;
  std::uint32_t vault = 0;
};

// The card that asks before kelm on a machine is updated: the releases
// between the two versions, newest first, and the versions whose change
// list is unfolded.
struct UpgradeCard {
  varlith::core::state::SavedTarget machine;
  std::string name, target;
  std::vector<varlith::core::feeds::Release> releases;
  std::set<std::string> expanded;
};

struct Upgrades {
  std::map<varlith::core::state::SavedTarget, UpgradeState> states;
  std::map<varlith::core::state::SavedTarget, MachineUpdateInfo> info;
  // The newest kelm on the download server, and when it was last asked for.
  std::optional<std::string> latest;
  std::optional<UpgradeTime> latest_asked;
  std::optional<UpgradeCard> card;
};

// The machine's kelm as its last version answer for updating gave it.
std::optional<MachineKelmVersion> machine_kelm_version(const Upgrades& upgrades,
                                                       const varlith::core::state::SavedTarget& machine);
// The newest release known to the window, none while it reads empty.
std::optional<std::string> newest_known_release(const Upgrades& upgrades);

}  // namespace varlith::workspace::model
