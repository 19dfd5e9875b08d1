#pragma once
// The small state icon every run, job and checkout of the CI board carries,
// and the colour that keeps a text readable on the board's surface whatever
// the theme.

#include <chrono>
#include <string>

#include "desktop/app/shell/palette.hpp"
#include "desktop/core/ci.hpp"
#include "desktop/ui/core/element.hpp"

namespace varlith::ci_board {

// The colour moved toward the palette's text until it reads at `ratio`
// against the background under the hover colour; opaque. At most 100
// steps, and finite whatever the palette holds.
Hsla contrast_color(const Palette& p, Hsla color, float ratio);

using Instant = std::chrono::steady_clock::time_point;

// A 12 px box: a tick, a cross, a slash, a dot, or the spinner (faded for
// a run that waits). The id names the icon (unique per icon drawn); the
// spinner makes one turn per 0.9 s from the moment its id was first drawn,
// so it turns on from frame to frame. It reads the clock as it paints: the
// frames that turn it are the window's animated ones (AppWindow::animate),
// which draw nothing but what moved.
ui::Element ci_status_icon(varlith::core::CiCheckState state, std::string id, const Palette& p,
                           Instant now = std::chrono::steady_clock::now());
// Whether the state draws the spinner, which wants the frames that turn it.
bool ci_icon_turns(varlith::core::CiCheckState state);
// The spinner's angle of the id at that moment, in turns (0 to 1), in the
// steps it is drawn at.
float ci_spin_turns(const std::string& id, Instant now);
// The drawing of one step (0 to kSpinSteps - 1); none without the asset.
std::shared_ptr<const ui::SvgDocument> ci_spinner_drawing(int step);
// How long from `now` (of the steady clock) until the spinners next step:
// they all step at the same moments.
std::chrono::milliseconds ci_spin_next_step(Instant now);
// Whether a frame painted or turned a spinner that long ago at most.
bool ci_spinner_painted_within(std::chrono::milliseconds span);
inline constexpr int kSpinSteps = 12;
inline constexpr std::chrono::milliseconds kSpinPeriod{900};

}  // namespace varlith::ci_board
