#pragma once
// Texts about an agent that several views show: the lines of what an
// orchestration worker was asked to be and to do.

#include <cstdint>
#include <string>
#include <string_view>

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

// Why a dragged agent cannot become the target's worker, in the codes of
// the adoption check: 0 its own worker, 1 already works for it, 2 it would
// go round, 3 too deep. Any other code has no text.
enum class AdoptionRefusal : std::uint8_t { OwnWorker = 0, AlreadyWorksFor = 1, WouldGoRound = 2, TooDeep = 3 };
// At most this many agents above a worker.
inline constexpr std::uint32_t kAdoptDepthLimit = 4;
std::string adoption_refusal_text(AdoptionRefusal kind, std::string_view worker, std::string_view target);

}  // namespace varlith
