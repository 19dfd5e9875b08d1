// Local times read from the zone files, held against the C library's reading
// of the same files.
#include <gtest/gtest.h>

#include <time.h>

#include <cstdlib>

#include "kelm/orch/zones.hpp"

namespace {

using kelm::orch::LocalTime;
using kelm::orch::localIn;
using kelm::orch::momentOf;

// The C library's local time of a moment in a zone.
LocalTime libc(int64_t secs, const std::string& zone) {
  ::setenv("TZ", (":" + zone).c_str(), 1);
  ::tzset();
  time_t t = time_t(secs);
  struct tm tm {};
  ::localtime_r(&t, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::string show(const LocalTime& t) {
  char b[64];
  std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
  return b;
}

TEST(Zones, LocalTimesMatchTheCLibrary) {
  const char* saved = std::getenv("TZ");
  std::string keep = saved ? saved : "";
  // Northern and southern summers, half and three-quarter hours, a summer
  // time below standard time, a zone with no summer time, and moments past
  // every listed transition (read from the zone's rule).
  const std::vector<std::string> zones{"Europe/Berlin",    "America/New_York", "Australia/Sydney", "Asia/Kolkata",
                                       "Pacific/Chatham",  "America/St_Johns", "Europe/Dublin",    "Asia/Tokyo",
                                       "America/Santiago", "UTC",              "Etc/GMT+5"};
  int checked = 0;
  for (const auto& zone : zones) {
    // Every 7 days and 5 hours, from 1975 to 2080.
    for (int64_t s = 157766400; s < 3471292800; s += 7 * 86400 + 5 * 3600 + 17) {
      auto ours = localIn(s * 1000, zone);
      ASSERT_TRUE(ours) << zone;
      ASSERT_EQ(show(*ours), show(libc(s, zone))) << zone << " at " << s;
      ++checked;
    }
  }
  if (saved) ::setenv("TZ", keep.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
  EXPECT_GT(checked, 50000);
}

TEST(Zones, MomentsOfLocalTimes) {
  struct Case {
    const char* zone;
    LocalTime local;
    int64_t want;  // Unix seconds
    const char* why;
  };
  const Case cases[] = {
      {"Europe/Berlin", {2026, 7, 1, 12, 0, 0}, 1782900000, "summer time"},
      {"Europe/Berlin", {2026, 12, 16, 10, 0, 0}, 1797411600, "winter time"},
      // Clocks went from 02:00 to 03:00 on 29 March 2026: the skipped half hour
      // is the moment they changed.
      {"Europe/Berlin", {2026, 3, 29, 2, 30, 0}, 1774746000, "skipped in spring"},
      // 02:30 came twice on 25 October 2026: the first time is taken.
      {"Europe/Berlin", {2026, 10, 25, 2, 30, 0}, 1792888200, "repeated in autumn"},
      {"Australia/Sydney", {2026, 1, 15, 9, 0, 0}, 1768428000, "southern summer"},
      {"Asia/Kolkata", {2026, 1, 1, 0, 0, 0}, 1767205800, "half an hour"},
      // Days past a month's end roll on.
      {"UTC", {2026, 2, 30, 0, 0, 0}, 1772409600, "the 30th of February is 2 March"},
      {"America/New_York", {2090, 7, 4, 12, 0, 0}, 3802867200, "past the listed transitions"},
  };
  for (const auto& c : cases) {
    auto got = momentOf(c.local, c.zone);
    ASSERT_TRUE(got) << c.why;
    EXPECT_EQ(*got, c.want * 1000) << c.why;
  }
}

TEST(Zones, NamesThatAreNotZones) {
  for (const char* bad : {"Nowhere/City", "../../etc/passwd", "/etc/localtime", "Europe/../Europe/Berlin", "Europe/",
                          ".hidden", "Europe/Berlin\n"}) {
    EXPECT_FALSE(kelm::orch::zoneExists(bad)) << bad;
    EXPECT_FALSE(localIn(0, bad)) << bad;
    EXPECT_FALSE(momentOf(LocalTime{}, bad)) << bad;
  }
  EXPECT_TRUE(kelm::orch::zoneExists("Europe/Berlin"));
  // This machine's own zone always gives a time.
  EXPECT_TRUE(localIn(0, ""));
}

}  // namespace
