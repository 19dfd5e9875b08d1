#pragma once
// Small pieces the pane header and the sidebar's window rows draw: the
// square icon buttons with their drawn icons, the "?" badge of a window
// whose agent waits for the user, a repository owner's avatar, and the
// colour mix that finds a readable colour.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app/shell/palette.hpp"
#include "desktop/app/shell/tips.hpp"
#include "desktop/app/workspace/workspace.hpp"

namespace varlith::workspace {

enum class PaneIcon : std::uint8_t { split_right, split_down, zoom, open_beside };
// A clickable square holding the icon; the caller attaches the click.
ui::Element pane_icon_button(std::string id, PaneIcon icon, std::string tooltip, const Palette& p);
// "ask-{session}-{window}", "Waiting for you: {}": this machine only.
std::optional<ui::Element> render_waiting_badge(const model::Waiting& waiting, const SavedTarget& machine,
                                                std::string_view session, std::int64_t window, const Palette& p);
// The round "?" on the attention colour.
ui::Element question_badge(std::string id, std::string tooltip, const Palette& p);
// Black or white, whichever contrasts more with the fill (a tie is black).
Rgb3 question_mark_color(Hsla fill);
// The same for a fill of the given luminance.
Rgb3 question_mark_on(float luminance);
// The owner's cached picture, 14 × 14; nothing when none is cached.
std::optional<ui::Element> owner_avatar(const model::Avatars& avatars, std::string_view repo);
// The background mixed toward the target from `start` in steps of 0.01
// until it reads at min_ratio on the background; the target at the end.
Hsla mix_for_contrast_hsla(Rgb3 background, Rgb3 target, float start, float min_ratio);
// This machine's waiting map from its agent rows' open prompts.
std::map<std::pair<std::string, std::int64_t>, std::string> waiting_map_of(
    const std::vector<varlith::core::agents::AgentPane>& rows);

}  // namespace varlith::workspace
