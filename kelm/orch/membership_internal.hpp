#pragma once
// What the membership files share among themselves.

#include <string>
#include <string_view>
#include <vector>

#include "kelm/orch/adopter.hpp"
#include "kelm/orch/runs.hpp"

namespace kelm::orch {

std::string replaceAll(std::string s, std::string_view from, std::string_view to);
std::vector<std::string> splitLines(const std::string& s);
// At most n fields; the last keeps any tabs of its own.
std::vector<std::string> splitTabs(const std::string& line, std::size_t n);
// "coordinator" for an unnamed pane that coordinates or has neither role nor parent.
std::string paneName(const PaneTable& t, const std::string& pane);

// How far a team goes down, and a chain of coordinators across machines.
constexpr int kTeamLevels = 2, kChainLength = 4;
// Hops from the pane to the top (or, with atHead, to the head of its team);
// -1 for a loop or a walk longer than the longest chain could be.
int hopsUp(const PaneTable& t, const std::string& pane, bool atHead);
// The run the parent pane coordinates, or a new one saved for it; a parent
// with no role is marked its coordinator (a failure to mark it refuses only
// when markOrFail).
OpResult<Run> parentRun(Adopter& a, const mux::Ctx& ctx, const Pane& parentPane, const std::string& parent,
                        bool markOrFail);

}  // namespace kelm::orch
