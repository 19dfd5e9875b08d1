#pragma once
// The small marks of the sidebar's rows, the pane headers' window strip and
// the tab strip: the "?" badge of a window whose agent waits for the
// person and a repository owner's avatar, drawn from the model, and the
// "Offline" chip.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/app/shell/palette.hpp"
#include "desktop/app/model/avatars.hpp"
#include "desktop/app/model/waiting.hpp"
#include "desktop/core/records/agents.hpp"
#include "desktop/core/state/tabs.hpp"
#include "desktop/ui/core/element.hpp"

namespace varlith {

// This machine's waiting map from its agent rows' open prompts: each
// waiting window's question, as the "?" badge's tip says it.
std::map<std::pair<std::string, std::int64_t>, std::string> waiting_map_of(
    const std::vector<core::agents::AgentPane>& rows);
// "ask-{session}-{window}", "Waiting for you: {}": this machine only.
std::optional<ui::Element> render_waiting_badge(const workspace::model::Waiting& waiting,
                                                const core::state::SavedTarget& machine, std::string_view session,
                                                std::int64_t window, const Palette& p);
// The round "?" on the attention colour.
ui::Element question_badge(std::string id, std::string tooltip, const Palette& p);
// Black or white, whichever contrasts more with the fill (a tie is black).
Rgb3 question_mark_color(Hsla fill);
// The same for a fill of the given luminance.
Rgb3 question_mark_on(float luminance);
// The owner's cached picture, 14 × 14; nothing when none is cached.
std::optional<ui::Element> owner_avatar(const workspace::model::Avatars& avatars, std::string_view repo);

// The "Offline" chip of the tab strip and the sidebar.
ui::Element render_offline_badge(const Palette& p);

}  // namespace varlith
