#pragma once
// The machines a window knows: the kelm version each one last answered
// with, and the account's other machines as the control plane last listed
// them.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desktop/core/os.hpp"
#include "desktop/core/records/machines.hpp"
#include "desktop/core/records/version.hpp"
#include "desktop/core/state/tabs.hpp"

namespace varlith::workspace::model {

struct Machines {
  std::map<varlith::core::state::SavedTarget, varlith::core::version::Version> machines;
  std::vector<varlith::core::machines::Machine> account_machines;
  // Why the last read of the account's machines failed; the list above is
  // the one read before it.
  std::optional<std::string> machines_error;
  // The control plane did not answer: the account's machines are those it
  // gave last.
  bool offline = false;
};

// What is known of the machine's system: its last version answer, else its
// entry in the account's list (this machine's under `local_slug`), else,
// for this machine only, Linux.
std::optional<varlith::core::MachineOs> machine_os_of(const Machines& m, const varlith::core::state::SavedTarget& machine,
                                                      std::string_view local_slug);

}  // namespace varlith::workspace::model
