#pragma once
// desk-app's calls of the status bar's texts and memory status: records
// are given as JSON text, the answer printed as {"result":…}.

#include <optional>
#include <string>
#include <vector>

namespace varlith::status {

// None when the function is not one of these; else the exit code.
std::optional<int> call_status_function(const std::vector<std::string>& args);

}  // namespace varlith::status
