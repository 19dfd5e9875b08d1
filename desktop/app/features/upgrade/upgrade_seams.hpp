#pragma once
// What desk-workspace reads of the machines' kelm updates: each machine's
// state as the model holds it, in the `state` read.

#include "desktop/app/workspace/api/seams.hpp"

namespace varlith::upgrades {

void add_upgrade_seams(workspace::api::seams::Host& s);

}  // namespace varlith::upgrades
