#pragma once
// A panel is a view docked beside the tabs (the sidebar): it says where it
// goes, how wide it starts and which action opens and closes it, and draws
// itself. Whether it is open and how wide it is now are the person's
// settings, which the workspace keeps.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app/workspace/api/item.hpp"

namespace varlith::workspace::api {

enum class PanelPosition { left, right };

class Panel {
 public:
  virtual ~Panel() = default;
  virtual PanelPosition position() const { return PanelPosition::left; }
  // The action that opens and closes it ("workspace::ToggleSidebar").
  virtual std::string_view toggle_action() const = 0;
  // The panel's column, `width` wide (the dock draws its resize edge).
  virtual ui::Element render(ItemContext& cx, float width) = 0;
  // Whether the window's agents' note should stay past its time: the panel
  // shows what the note explains (a field the person is filling in).
  virtual bool holds_note() const { return false; }
};
using PanelHandle = std::shared_ptr<Panel>;

// A window's panel, made once per window with its services.
using MakePanel = std::function<PanelHandle(ui::App&, const ItemArgs&)>;
// The panels of every window, in the order registered.
void register_panel(ui::App& app, MakePanel make);
std::vector<MakePanel> panel_makers(ui::App& app);

}  // namespace varlith::workspace::api
