#pragma once
// What the membership files share among themselves.

#include <string>
#include <string_view>
#include <vector>

#include "kelm/orch/adopter.hpp"

namespace kelm::orch {

std::string replaceAll(std::string s, std::string_view from, std::string_view to);
std::vector<std::string> splitLines(const std::string& s);
// At most n fields; the last keeps any tabs of its own.
std::vector<std::string> splitTabs(const std::string& line, std::size_t n);
// "coordinator" for an unnamed pane that coordinates or has neither role nor parent.
std::string paneName(const PaneTable& t, const std::string& pane);

}  // namespace kelm::orch
