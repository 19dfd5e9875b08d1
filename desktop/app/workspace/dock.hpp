#pragma once
// The dock beside a window's tabs: the panels the views registered, made for
// this window, whether it is open and how wide it stands (copies of the
// person's settings), and the sidebar's own state.

#include <memory>
#include <optional>
#include <vector>

#include "desktop/app/shell/palette.hpp"
#include "desktop/app/workspace/api/panel.hpp"

namespace varlith::workspace {

class Dock {
 public:
  bool open = true;
  float width = 440;
  std::vector<api::PanelHandle> panels;
  // The sidebar's menus and hovers (sidebar_frame.cpp), made on first use.
  std::shared_ptr<void> sidebar;

  // This window's panels, one from each maker registered; the ones before
  // are dropped.
  void host(ui::App& app, const api::ItemArgs& args);
  // How much of the window's width the dock takes now: none while closed.
  float shown_width() const { return open ? width : 0.0f; }
  // Flips it open or closed; whether it is open now.
  bool toggle();
  // Opens it; whether it was closed.
  bool reveal();
  // The width a drag of its edge to x gives, kept within 180 and 480.
  void drag_to(float x);
  // The column of the panels on the side while open; none while closed or
  // with no panel there.
  std::optional<ui::Element> render(api::PanelPosition side, api::ItemContext& cx, const Palette& p) const;
};

}  // namespace varlith::workspace
