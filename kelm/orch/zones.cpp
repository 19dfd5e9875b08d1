#include "kelm/orch/zones.hpp"

#include <date/tz.h>

#include <chrono>
#include <cstdlib>

namespace kelm::orch {

namespace {

using namespace std::chrono;

const date::time_zone* ownZone() {
  // Looked up once: the process's TZ is only read, never set.
  static const date::time_zone* z = [] {
    const char* tz = std::getenv("TZ");
    std::string name = tz ? tz : "";
    if (!name.empty() && name[0] == ':') name.erase(0, 1);
    try {
      if (!name.empty()) return date::locate_zone(name);
    } catch (const std::exception&) {
    }
    try {
      return date::current_zone();
    } catch (const std::exception&) {
    }
    try {
      return date::locate_zone("UTC");
    } catch (const std::exception&) {
      return static_cast<const date::time_zone*>(nullptr);
    }
  }();
  return z;
}

const date::time_zone* zoneOf(const std::string& name) {
  if (name.empty()) return ownZone();
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

ZonedTime zonedNow() {
  return {duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count(), ""};
}

bool zoneExists(const std::string& zone) { return zoneOf(zone) != nullptr; }

std::optional<LocalTime> localIn(int64_t ms, const std::string& zone) {
  const date::time_zone* z = zoneOf(zone);
  sys_time<milliseconds> t{milliseconds(ms)};
  // A zone that cannot be had at all still gives UTC for this machine's own.
  if (!z && !zone.empty()) return std::nullopt;
  auto local = z ? z->to_local(t) : date::local_time<milliseconds>(t.time_since_epoch());
  auto day = date::floor<date::days>(local);
  date::year_month_day ymd{day};
  date::hh_mm_ss<milliseconds> hms{local - day};
  return LocalTime{int(ymd.year()), int(unsigned(ymd.month())), int(unsigned(ymd.day())), int(hms.hours().count()),
                   int(hms.minutes().count()), int(hms.seconds().count())};
}

std::optional<int64_t> momentOf(const LocalTime& t, const std::string& zone) {
  const date::time_zone* z = zoneOf(zone);
  if (!z && !zone.empty()) return std::nullopt;
  date::local_days day = date::local_days(date::year(t.year) / date::month(unsigned(t.month)) / 1) +
                         date::days(t.day - 1);
  auto local = day + hours(t.hour) + minutes(t.minute) + seconds(t.second);
  sys_seconds s = z ? z->to_sys(local, date::choose::earliest) : sys_seconds(local.time_since_epoch());
  return duration_cast<milliseconds>(s.time_since_epoch()).count();
}

}  // namespace kelm::orch
