#pragma once
// Small marks the sidebar's rows and the pane header share: the round mark
// of a row (an agent elsewhere, a role) and the badge of an agent that
// leads a team adopted as one worker.

#include <cstddef>
#include <string>

#include "desktop/app/shell/color.hpp"

#include "desktop/app/shell/palette.hpp"
#include "desktop/ui/core/element.hpp"

namespace varlith {

// A 10 px label in a 1 px outline of the colour, padded left and right.
ui::Element outline_chip(std::string id, std::string label, Hsla color, float padding);
// A small fully rounded mark with the tooltip.
ui::Element role_pill(std::string id, std::string tooltip, const Palette& p);
// "team" when short, else "team of {n}"; its tooltip names the workers.
ui::Element team_badge(std::string id, std::size_t workers, bool short_form, const Palette& p, float padding = 4);
// A small monitor: a 10 × 7 px screen over a 5 × 1 px stand, in the accent
// colour at 0.7; for an agent on another machine.
ui::Element machine_mark(std::string id, std::string tooltip, const Palette& p);

}  // namespace varlith
