#pragma once
// Helpers the usage files share; not for other packages.

#include <cstdint>
#include <optional>
#include <string>

#include "kelm/base/files.hpp"

namespace kelm::usage {

// The usage records and the agents' login files are small; a larger one is not theirs.
inline constexpr std::uintmax_t kRecordLimit = 1 << 20;
// .claude.json keeps every project's history and may grow large.
inline constexpr std::uintmax_t kClaudeJSONLimit = 64ull << 20;

// The file's text, or none when it cannot be read or is larger than limit.
std::optional<std::string> readBounded(const std::string& path, std::uintmax_t limit);
// A JSON object of at most kRecordLimit bytes.
std::optional<Json> readRecord(const std::string& path);

std::string strOf(const Json& j, const char* key);
template <class T>
T numOf(const Json& j, const char* key, T fallback = T{}) {
  if (!j.is_object()) return fallback;
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<T>() : fallback;
}
std::optional<double> optNum(const Json& j, const char* key);

// The user's home folder, empty when it cannot be found.
std::string userHome();
// The local wall clock of a Unix ms time: "Tue 09:30" with the weekday, else "09:30".
std::string localClock(int64_t ms, bool weekday);

}  // namespace kelm::usage
