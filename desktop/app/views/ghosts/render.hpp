#pragma once
// How the ghost shells view draws itself, in pieces a test can draw alone.

#include <cstdint>
#include <string>

#include "desktop/kit/keyed_rows.hpp"
#include "desktop/app/shell/palette.hpp"
#include "desktop/app/views/ghosts/ghosts_view.hpp"
#include "desktop/ui/core/element.hpp"

namespace varlith::ghosts {

// The colour mixed toward the target until it reads at 4.5 on the
// background (in whole 8-bit channels); opaque.
Hsla readable_color(Hsla color, Hsla target, Hsla background);
// The small error-tinted button of every clean-up action; the caller adds the click.
ui::Element ghost_clean_button(std::string id, std::string label, bool enabled, const Palette& p);
ui::Element render_ghost_row(const GhostsState& s, const kp::Ghost& g, bool group_busy, const Palette& p,
                             const std::string& font, ui::WeakEntity<GhostsView> weak);
// The page scrolls as one list, `list` keeping its rows between frames.
ui::Element render_ghosts_page(const GhostsState& s, GhostsRows& list, ui::AppWindow& window, const Palette& p,
                               const std::string& font, std::int64_t now_ms, ui::WeakEntity<GhostsView> weak);
ui::Element render_ghosts_root(const GhostsState& s, GhostsRows& list, ui::AppWindow& window, ui::FocusHandle focus,
                               ui::FocusHandle dialog_focus, const Palette& p, const std::string& font,
                               std::int64_t now_ms, ui::WeakEntity<GhostsView> weak);

}  // namespace varlith::ghosts
