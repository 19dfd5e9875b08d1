#pragma once
// The small state icon every run, job and checkout of the CI board carries,
// and the colour that keeps a text readable on the board's surface whatever
// the theme.

#include <string>

#include "desktop/app/shell/palette.hpp"
#include "desktop/core/ci.hpp"
#include "desktop/ui/core/element.hpp"

namespace varlith::ci_board {

// The colour moved toward the palette's text until it reads at `ratio`
// against the background under the hover colour; opaque. At most 100
// steps, and finite whatever the palette holds.
Hsla contrast_color(const Palette& p, Hsla color, float ratio);

// A 12 px box: a tick, a cross, a slash, a dot, or the spinner (faded for
// a run that waits). The id names the icon (unique per icon drawn).
ui::Element ci_status_icon(varlith::core::CiCheckState state, std::string id, const Palette& p);

}  // namespace varlith::ci_board
