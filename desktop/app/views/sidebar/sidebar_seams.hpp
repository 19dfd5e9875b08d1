#pragma once
// What desk-workspace calls and reads of the sidebar: its functions over the
// window's services and model (`call session_windows …`, `call labels`…),
// its window rows under an agent's row the driver drags, and the adoption's
// traces its menus keep (the role field and the drop tip) in the `state`
// read.

#include "desktop/app/workspace/api/seams.hpp"

namespace varlith::sidebar {

void add_sidebar_seams(workspace::api::seams::Host& s);

}  // namespace varlith::sidebar
