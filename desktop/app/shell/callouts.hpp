#pragma once
// A callout's sign and colour by its class word, shared by the readers of
// notes and of documents. The word is matched exactly; any other word is
// a note.

#include <cstdint>
#include <optional>
#include <string_view>

#include "desktop/app/shell/color.hpp"
#include "desktop/app/shell/palette.hpp"

namespace varlith {

std::string_view callout_glyph(std::string_view class_name);
Hsla callout_color(std::string_view class_name, const Palette& p);

}  // namespace varlith
