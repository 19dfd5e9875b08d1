#pragma once
// Texts about an agent that several views show: the lines of what an
// orchestration worker was asked to be and to do; the adoption refusals'
// texts come with them.

#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/app/model/adoption_refusal.hpp"
#include "desktop/app/shell/color.hpp"
#include "desktop/ui/core/element.hpp"

namespace varlith {

// "Role: {role}" when a role is given; "Brief:\n{brief}" when the brief was
// answered and is not blank; then the caption when given; one per line.
std::string agent_role_brief_text(std::string_view role, std::string_view brief, std::string_view state,
                                  std::string_view caption);

// The word for an agent's state: "unknown" for none, "needs input" while
// it waits, "working" while it works or runs; any other state as it is.
std::string state_label(std::string_view state);

// A small screen: an outline with a stand below it, at the scale, in the
// colour; marks what runs on another machine.
ui::Element window_glyph(Hsla colour, float scale);

}  // namespace varlith
