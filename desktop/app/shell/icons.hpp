#pragma once
// Command icons by the name of the program a pane runs, and the cells of a
// QR code for a link.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/core/os.hpp"
#include "desktop/ui/core/element.hpp"
#include "desktop/ui/render/scene.hpp"

namespace varlith {

// "cmdicon/{name}.svg" for a name of the icon set, the generic icon's path
// for any other well-formed name, none for a malformed one (empty, over 40
// bytes, or anything but "-", digits and a-z).
std::optional<std::string> icon_asset_path(std::string_view name);
// The icon as an element of the size on both axes, drawn in the colour.
std::optional<ui::Element> svg_icon(std::string_view name, ui::Color color, float size);

// A machine's system logo by its key, 14 px, drawn in the colour: "wsl"
// is the Linux logo with a small Windows one over its lower right corner;
// a key without a logo draws the generic one.
ui::Element os_logo(std::string_view key, ui::Color color);
// The logo of the system (generic for none) under the id, its name as the
// tooltip; it neither grows nor shrinks in its row.
ui::Element os_logo_element(std::string id, const std::optional<varlith::core::MachineOs>& os, ui::Color color);

struct QrCells {
  std::uint32_t width = 0;
  std::vector<bool> cells;  // width × width, row by row, true for dark
};
// Level L, the smallest version the text fits; width 0 when it does not.
QrCells encode_qr(std::string_view text);

// The dark modules as opaque black squares from the box's top left corner:
// a square of side min(width, height), no quiet zone; width 0 paints nothing.
void paint_qr_modules(const QrCells& code, const ui::Rect& box, ui::Scene& scene);
// A canvas of the size painting the code.
ui::Element qr_canvas(QrCells code, float size);

// The link service's join page, as kelm's own join screen links it.
inline constexpr std::string_view kLinkService = "https://varlith.link";
// kelm's join link: the tunnel's url without trailing "/", then "/?k=" and
// the token escaped for a query value.
std::string join_link(std::string_view url, std::string_view token);
// What the QR code carries: the join page with the link after "#" (never
// sent to the service), or with VARLITH_QR_DIRECT set the link itself.
std::string stable_link(std::string_view link);

}  // namespace varlith
