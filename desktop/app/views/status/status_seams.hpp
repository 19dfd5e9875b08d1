#pragma once
// What desk-workspace reads of the status bar: whether the usage pop-up of
// the first window is open, in the `state` read.

#include "desktop/app/workspace/api/seams.hpp"

namespace varlith::status {

void add_status_seams(workspace::api::seams::Host& s);

}  // namespace varlith::status
