#pragma once
// Owned paths: which files a worker of an orchestration run may change.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelm::orch {

// The patterns of a pane's "@kelm-owns" text: split at commas, trimmed, empty
// pieces dropped, order kept.
std::vector<std::string> ParseOwns(std::string_view text);

// Whether the file may be changed, and the refusal's text when not.
std::pair<bool, std::string> MayEdit(const std::vector<std::string>& owns, std::string_view root,
                                     std::string_view path);

// Whether one pattern covers the file (root and path clean, path absolute).
bool ownsPath(std::string_view pattern, std::string_view root, std::string_view path);
// The glob as an expression anchored at both ends.
std::string globRE(std::string_view pattern);

}  // namespace kelm::orch
