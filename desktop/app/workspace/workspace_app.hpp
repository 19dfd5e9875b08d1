#pragma once
// What the application needs of the workspace: installing it as every main
// window's root, and its view.

#include "desktop/ui/core/window.hpp"
#include "desktop/ui/exec/executor.hpp"

namespace varlith::workspace {

// Makes the workspace the root of every main window the app opens from now
// on; its loops and jobs run on the executor. Offline, the workspaces ask no
// agent and let no job reach a machine or the network.
void install(ui::App& app, ui::Executor& exec, bool run_offline = false);
ui::Element workspace_view(ui::AppWindow& window);
// A check for a newer desktop, as the person asked for it, in the active window.
void check_updates_in_active_window(ui::App& app);

}  // namespace varlith::workspace
