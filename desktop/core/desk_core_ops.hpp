#pragma once
// The operations of desk-core over chat, git, restore, orchestration history
// and project files: those that read standard input or their arguments, and
// those that speak to an agent or run kelm.

#include <optional>
#include <string>
#include <vector>

#include "desktop/core/api.hpp"

namespace varlith::core::desk {

// None when the operation is not one of these.
std::optional<int> offline_op(const std::string& op, const std::vector<std::string>& args);
// `local`: the target is this machine's agent.json, not one given by --base.
// The download server's operations and `call`.
std::optional<int> download_op(const std::string& op, const std::vector<std::string>& args);
std::optional<int> agent_op(const std::string& op, const std::vector<std::string>& args, const ApiTarget& t, bool local);

}  // namespace varlith::core::desk
