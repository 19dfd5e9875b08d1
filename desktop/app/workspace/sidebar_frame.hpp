#pragma once
// The sidebar as the workspace hosts it: the sidebar's own state, kept for
// the window, and its column drawn from the workspace's records.

#include "desktop/app/views/sidebar/sidebar.hpp"
#include "desktop/app/workspace/workspace.hpp"

namespace varlith::workspace {

// The sidebar's menus, hovers and role field; made on first use.
ui::Entity<sidebar::Menus> sidebar_menus(Dock& dock, ui::App& app);
// What runs a sidebar listener on this workspace, through its host.
sidebar::HostRunner sidebar_host_runner(ui::WeakEntity<Workspace> weak);
ui::Element render_sidebar_column(Workspace& ws, ui::WeakEntity<Workspace> weak, ui::AppWindow& window);

}  // namespace varlith::workspace
