#pragma once
// The "changes" tab kind: the changes view of (machine, session, window),
// never saved; its notes go to the window's compose draft.

#include "desktop/ui/core/app.hpp"

namespace varlith::changes {

void register_changes_item(ui::App& app);

}  // namespace varlith::changes
