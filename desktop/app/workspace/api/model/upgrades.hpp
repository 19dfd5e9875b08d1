#pragma once
// Which kelm a machine runs and whether a newer release is worth offering:
// the one comparison the update chip, the machine menu and the update job
// agree on.

#include <optional>
#include <string>
#include <string_view>

#include "desktop/app/workspace/api/model/machines.hpp"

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

}  // namespace varlith::workspace::model
