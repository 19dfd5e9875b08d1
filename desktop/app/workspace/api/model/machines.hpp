#pragma once
// The machines a window knows: the kelm version each one last answered
// with, and the account's other machines as the control plane last listed
// them.

#include <map>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace varlith::workspace::model
