#pragma once
// Texts about an agent that several views show: the lines of what an
// orchestration worker was asked to be and to do.

#include <string>
#include <string_view>

namespace varlith {

// "Role: {role}" when a role is given; "Brief:\n{brief}" when the brief was
// answered and is not blank; then the caption when given; one per line.
std::string agent_role_brief_text(std::string_view role, std::string_view brief, std::string_view state,
                                  std::string_view caption);

}  // namespace varlith
