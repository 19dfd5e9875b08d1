#pragma once
// The one wiring list: every view registers what it brings, in order.

#include "desktop/ui/core/app.hpp"

namespace varlith {

void register_views(ui::App& app);

}  // namespace varlith
