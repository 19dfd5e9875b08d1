#pragma once
// A run's one-line label: the first non-blank line of its objective, at
// most 80 characters ("…" ends a longer one); the run id when it has none.
// The run log and the project flow name runs by it.

#include <map>
#include <string>

namespace varlith {

std::string runlog_label(const std::string& run, const std::map<std::string, std::string>& objectives);

}  // namespace varlith
