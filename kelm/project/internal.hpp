#pragma once
// Small helpers the project file's sources share.

#include <string>
#include <string_view>
#include <vector>

#include "kelm/base/files.hpp"

namespace kelm::project::internal {

// A JSON entry: two-space indents, markup characters escaped, one final line feed.
std::string entryText(const Json& j);
std::vector<std::string> splitTabs(std::string_view line);
std::vector<std::string> lines(std::string_view text);
// A regular file there, links followed.
bool isRegular(const std::string& path);
// A folder there, links followed.
bool isDir(const std::string& path);
// The user's home folder; "" when unknown.
std::string home();
// The random part of a temporary file's name.
std::string randomPart();

}  // namespace kelm::project::internal
