#pragma once
// `kelm ptys`: ghost ptys (nobody holds their other end) and ending them.

#include <optional>
#include <string>

#include "kelm/cli/words.hpp"
#include "kelm/ghost/ghost.hpp"
#include "kelm/health/health.hpp"

namespace kelm::cli {

int ptysCommand(const Args& args);
int ptysClean(const Args& args, const Args& afterClean);
std::string ptysHeader(const std::optional<health::Ptys>& usage, const ghost::List& list);
// home: the user's home folder, shown as "~".
std::string ghostRows(const ghost::List& list, const std::string& home);
std::string ghostAge(int64_t seconds);
std::string cleanLines(const ghost::Result& r);

}  // namespace kelm::cli
