#pragma once
// Local times in a named zone, read from the system's zone files. Nothing here
// touches the process's TZ, so it is safe beside other threads.

#include <cstdint>
#include <optional>
#include <string>

namespace kelm::orch {

// A moment and the zone its local times are read in; an empty zone is this
// machine's own (TZ when it names a zone, else the system's).
struct ZonedTime {
  int64_t ms = 0;  // Unix milliseconds
  std::string zone;
};
ZonedTime zonedNow();

// A calendar time of day in a zone.
struct LocalTime {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};
// The moment in the zone; none when the zone cannot be loaded.
std::optional<LocalTime> localIn(int64_t ms, const std::string& zone);
// The moment of a local time in the zone; days past a month's end roll into
// the next month. None when the zone cannot be loaded.
std::optional<int64_t> momentOf(const LocalTime& t, const std::string& zone);
// Whether the zone loads.
bool zoneExists(const std::string& zone);

}  // namespace kelm::orch
