#pragma once
// Why a dragged agent may not become a target's worker, as the views and
// the workspace word it.

#include <cstdint>
#include <string>
#include <string_view>

namespace varlith {

// Why a dragged agent cannot become the target's worker, in the codes of
// the adoption check: 0 its own worker, 1 already works for it, 2 it would
// go round, 3 too deep. Any other code has no text.
enum class AdoptionRefusal : std::uint8_t { OwnWorker = 0, AlreadyWorksFor = 1, WouldGoRound = 2, TooDeep = 3 };
// At most this many agents above a worker.
inline constexpr std::uint32_t kAdoptDepthLimit = 4;
std::string adoption_refusal_text(AdoptionRefusal kind, std::string_view worker, std::string_view target);

}  // namespace varlith
