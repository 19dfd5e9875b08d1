#pragma once
// desk-workspace's commands for the ghost shells tab and the update check,
// kept beside the workspace code they drive.

#include "desktop/ui/core/app.hpp"
#include "desktop/ui/test/commands.hpp"

namespace varlith::workspace {

// Commands tried before the driver's own of the same word.
void add_view_seams(ui::test::CommandTable& table, ui::App& app);

}  // namespace varlith::workspace
