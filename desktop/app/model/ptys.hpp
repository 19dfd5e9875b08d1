#pragma once
// The pseudo-terminal records of the machines whose agent counts them.

#include <map>

#include "desktop/core/records/ptys.hpp"
#include "desktop/core/state/tabs.hpp"

namespace varlith::workspace::model {

struct MachinePtys {
  std::map<varlith::core::state::SavedTarget, varlith::core::ptys::Ptys> machine_ptys;
};

}  // namespace varlith::workspace::model
