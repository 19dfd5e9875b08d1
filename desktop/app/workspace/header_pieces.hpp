#pragma once
// Small pieces the pane header draws: the square icon buttons with their
// drawn icons, and the colour mix that finds a readable colour; and the
// waiting map the "?" badges are drawn from (desktop/app/shell/badges.hpp).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app/shell/badges.hpp"
#include "desktop/app/shell/palette.hpp"
#include "desktop/app/shell/tips.hpp"
#include "desktop/app/workspace/workspace.hpp"

namespace varlith::workspace {

enum class PaneIcon : std::uint8_t { split_right, split_down, zoom, open_beside };
// A clickable square holding the icon; the caller attaches the click.
ui::Element pane_icon_button(std::string id, PaneIcon icon, std::string tooltip, const Palette& p);
// The background mixed toward the target from `start` in steps of 0.01
// until it reads at min_ratio on the background; the target at the end.
Hsla mix_for_contrast_hsla(Rgb3 background, Rgb3 target, float start, float min_ratio);
// This machine's waiting map from its agent rows' open prompts.
std::map<std::pair<std::string, std::int64_t>, std::string> waiting_map_of(
    const std::vector<varlith::core::agents::AgentPane>& rows);

}  // namespace varlith::workspace
