#pragma once
// The sidebar as a panel of the window's dock: it keeps its own menus,
// hovers and role field, draws its column from the model and the window's
// services each frame, and its rows' clicks reach the window through a host
// made over those services.

#include <memory>
#include <string_view>
#include <vector>

#include "desktop/app/views/sidebar/menus.hpp"
#include "desktop/app/views/sidebar/role_field.hpp"
#include "desktop/app/workspace/api/panel.hpp"
#include "desktop/app/workspace/api/services.hpp"

namespace varlith::sidebar {

class SidebarPanel final : public workspace::api::Panel {
 public:
  SidebarPanel(ui::App& app, const workspace::api::ItemArgs& args);
  std::string_view toggle_action() const override { return "workspace::ToggleSidebar"; }
  ui::Element render(workspace::api::ItemContext& cx, float width) override;
  // The adoption's note stays while the role field it may explain is open.
  bool holds_note() const override;

  // The sidebar's menus, hovers and role field.
  const ui::Entity<Menus>& menus() const { return menus_; }
  // What runs a sidebar listener with the host over the window's services;
  // nothing once the panel is gone.
  HostRunner run_host() const;

 private:
  struct Link {
    workspace::api::Services* services = nullptr;
  };
  ui::App& app_;
  ui::AppWindow* window_;
  std::shared_ptr<Link> link_;
  ui::Entity<Menus> menus_;
  std::vector<ui::Subscription> events_;
};

// The sidebar among the window's panels; none when the window has none.
SidebarPanel* sidebar_panel(const std::vector<workspace::api::PanelHandle>& panels);
// Docks the sidebar on the left of every window that has services.
void register_sidebar(ui::App& app);

}  // namespace varlith::sidebar
