#pragma once
// The views' test seams, beside the views' own wiring list (views.hpp): each
// view's desk-workspace commands and reads, registered in order. Linked only
// by the drivers.

#include "desktop/app/workspace/api/seams.hpp"

namespace varlith {

void register_view_seams(workspace::api::seams::Host& host);

}  // namespace varlith
