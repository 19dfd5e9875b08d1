#pragma once
// A machine's kelm update as the sidebar shows it: the chip in the
// machine's header ("upg-{key}") and the entry of its menu. Both read the
// model's update records; starting an update and dismissing an outcome go
// through the host.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/app/shell/palette.hpp"
#include "desktop/app/model/upgrades.hpp"
#include "desktop/ui/core/app.hpp"
#include "desktop/ui/core/element.hpp"

namespace varlith::sidebar {

struct SidebarFrame;
using varlith::core::state::SavedTarget;

// How long an outcome stays on the chip.
inline constexpr std::chrono::seconds kDoneShown{10}, kFailedShown{60};

// What the chip shows; none when there is nothing to show.
struct UpdateChip {
  enum class Kind { running, done, failed, cannot, offer };
  Kind kind = Kind::offer;
  std::string id, text, tooltip;
  // An offer: the version the click updates to.
  std::string version;
  // An outcome: how long until it expires, when a redraw takes it away.
  std::optional<std::chrono::milliseconds> refresh;
};
// The key of the machine in element ids: "local", else its slug.
std::string machine_key(const SavedTarget& machine);
std::optional<UpdateChip> machine_update_chip(const workspace::model::Upgrades& u, const SavedTarget& machine,
                                              std::string_view name, workspace::model::UpgradeTime now);

// The machine menu's entry; enabled only when it offers a version.
struct UpdateMenuEntry {
  std::string text;
  bool enabled = false;
};
UpdateMenuEntry machine_menu_entry(const workspace::model::Upgrades& u, const SavedTarget& machine);

// The small framed label of a version or a state.
ui::Element version_chip(Hsla color, std::string text);

// The chip in the machine's header; none when it shows nothing. While an
// outcome shows, one redraw is kept scheduled, at the earliest expiry of
// the outcomes drawn, so that each goes once it expired with no other
// activity, also when the chip that scheduled it went first.
std::optional<ui::Element> render_machine_update_row(const SidebarFrame& f, const SavedTarget& machine,
                                                     std::string_view name, const Palette& p, ui::AppWindow& window);
// "machine-menu" under the machine's header, while the menu is open on it.
std::optional<ui::Element> render_machine_menu(const SidebarFrame& f, const SavedTarget& machine, const Palette& p,
                                               ui::AppWindow& window);

}  // namespace varlith::sidebar
