#pragma once
// Command icons by the name of the program a pane runs, and the cells of a
// QR code for a link.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/ui/core/element.hpp"

namespace varlith {

// "cmdicon/{name}.svg" for a name of the icon set, the generic icon's path
// for any other well-formed name, none for a malformed one (empty, over 40
// bytes, or anything but "-", digits and a-z).
std::optional<std::string> icon_asset_path(std::string_view name);
// The icon as an element of the size on both axes, drawn in the colour.
std::optional<ui::Element> svg_icon(std::string_view name, ui::Color color, float size);

struct QrCells {
  std::uint32_t width = 0;
  std::vector<bool> cells;  // width × width, row by row, true for dark
};
// Level L, the smallest version the text fits; width 0 when it does not.
QrCells encode_qr(std::string_view text);

}  // namespace varlith
