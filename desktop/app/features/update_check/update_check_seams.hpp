#pragma once
// What desk-workspace calls and reads of the desktop's update check: a
// check started as the window starts one (`call update_check manual|auto`),
// and `update`, the check's state as the window holds it.

#include "desktop/app/workspace/api/seams.hpp"

namespace varlith::app_update {

void add_update_check_seams(workspace::api::seams::Host& s);

}  // namespace varlith::app_update
