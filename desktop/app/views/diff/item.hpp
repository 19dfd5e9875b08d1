#pragma once
// The "diff" tab kind: a worker's diff view for (machine, worker pane),
// never saved; its reader's window opens as the session's tab.

#include "desktop/ui/core/app.hpp"

namespace varlith::diff {

void register_diff_item(ui::App& app);

}  // namespace varlith::diff
