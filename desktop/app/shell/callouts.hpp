#pragma once
// How a callout of a note shows its class: the glyph at the head of its box
// and the colour of its line, title and tint. Shared by every view that
// draws notes.

#include <string>
#include <string_view>

#include "desktop/app/shell/palette.hpp"

namespace varlith {

std::string callout_glyph(std::string_view class_word);
// ok, warn and bad follow the palette; the rest have colours of their own.
Hsla callout_color(std::string_view class_word, const Palette& p);

}  // namespace varlith
