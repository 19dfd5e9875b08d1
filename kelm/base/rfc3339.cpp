/*
 * Turns a time text into a system clock instant in one pass: date and time at fixed positions, an
 * optional fraction, then a required zone that must end the text. The fields are range-checked
 * before the date becomes a day count, to which the time of day, offset and fraction are applied.
 * A text that breaks a rule on the way yields no value.
 */
#include "kelm/base/rfc3339.hpp"

#include <cstdint>

namespace kelm {
namespace {

// Fails before reading when fewer than n characters remain, so callers may ask near the end.
bool digitsAt(std::string_view s, std::size_t i, std::size_t n, int& out) {
  if (i + n > s.size()) return false;
  out = 0;
  for (std::size_t k = 0; k < n; ++k) {
    char c = s[i + k];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is taken to start in March, which puts the leap day last; January and February belong
  // to the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view s) {
  int year, mon, day, hour, min, sec;
  // 19 fixed characters and at least one for the zone, which also keeps the read of s[19] in
  // bounds.
  if (s.size() < 20 || !digitsAt(s, 0, 4, year) || s[4] != '-' || !digitsAt(s, 5, 2, mon) || s[7] != '-' ||
      !digitsAt(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digitsAt(s, 11, 2, hour) || s[13] != ':' ||
      !digitsAt(s, 14, 2, min) || s[16] != ':' || !digitsAt(s, 17, 2, sec))
    return std::nullopt;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month is checked first because it indexes kDays.
  if (mon < 1 || mon > 12 || day < 1 || day > kDays[mon - 1] || (mon == 2 && day == 29 && !leap) || hour > 23 ||
      min > 59 || sec > 59)
    return std::nullopt;
  std::size_t i = 19;
  int64_t nanos = 0;
  if (s[i] == '.') {
    std::size_t start = ++i;
    // The first digit is worth 100000000 ns; after nine digits scale is 0 and further ones add
    // nothing.
    int64_t scale = 100000000;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      nanos += (s[i] - '0') * scale;
      scale /= 10;
    }
    if (i == start) return std::nullopt;
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digitsAt(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digitsAt(s, i + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    // Seconds east of UTC, subtracted below: 00:13:20+02:00 loses 7200 and lands on 22:13:20Z the
    // day before.
    offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  int64_t secs = daysFromCivil(year, mon, day) * 86400 + hour * 3600 + min * 60 + sec - offset;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(secs) +
                                                                      std::chrono::nanoseconds(nanos)));
}

}  // namespace kelm
