#include "kelm/orch/zones.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "kelm/base/files.hpp"

// The zone files are read here rather than through a time-zone library: such
// a library brings the shared C++ runtime into every start of kelm, and coding
// agents start kelm on every event.

namespace kelm::orch {

namespace {

using namespace std::chrono;

// A rule from a zone file's footer, which covers every moment after the last
// listed transition: "CET-1CEST,M3.5.0,M10.5.0/3" and the like.
struct PosixRule {
  int64_t stdOff = 0, dstOff = 0;  // seconds east of UTC
  bool hasDst = false;
  struct Date {
    char kind = 'M';  // 'J': day 1-365 without Feb 29; 'D': day 0-365; 'M': month.week.weekday
    int a = 0, b = 0, c = 0;
    int64_t time = 7200;  // local seconds after midnight
  } start, end;
};

struct Zone {
  std::vector<int64_t> at;     // transitions, UTC seconds, ascending
  std::vector<uint8_t> idx;    // the type that starts at each
  std::vector<int64_t> types;  // offsets, seconds east of UTC
  std::optional<PosixRule> rule;
};

uint32_t be32(const unsigned char* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
int64_t be64(const unsigned char* p) { return int64_t(uint64_t(be32(p)) << 32 | be32(p + 4)); }

// Parses "name", "<name>", then a signed h[:mm[:ss]].
bool posixName(std::string_view& s) {
  if (!s.empty() && s[0] == '<') {
    auto close = s.find('>');
    if (close == std::string_view::npos) return false;
    s.remove_prefix(close + 1);
    return true;
  }
  std::size_t n = 0;
  while (n < s.size() && std::isalpha((unsigned char)s[n])) ++n;
  if (n < 3) return false;
  s.remove_prefix(n);
  return true;
}

bool posixNumber(std::string_view& s, int& out) {
  std::size_t n = 0;
  out = 0;
  while (n < s.size() && n < 4 && std::isdigit((unsigned char)s[n])) out = out * 10 + (s[n++] - '0');
  s.remove_prefix(n);
  return n > 0;
}

// [+-]hh[:mm[:ss]] in seconds.
bool posixTime(std::string_view& s, int64_t& out) {
  int sign = 1;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    if (s[0] == '-') sign = -1;
    s.remove_prefix(1);
  }
  int h = 0, m = 0, sec = 0;
  if (!posixNumber(s, h)) return false;
  if (!s.empty() && s[0] == ':') {
    s.remove_prefix(1);
    if (!posixNumber(s, m)) return false;
    if (!s.empty() && s[0] == ':') {
      s.remove_prefix(1);
      if (!posixNumber(s, sec)) return false;
    }
  }
  out = sign * (int64_t(h) * 3600 + m * 60 + sec);
  return true;
}

bool posixDate(std::string_view& s, PosixRule::Date& d) {
  if (s.empty()) return false;
  if (s[0] == 'M') {
    s.remove_prefix(1);
    d.kind = 'M';
    if (!posixNumber(s, d.a) || s.empty() || s[0] != '.') return false;
    s.remove_prefix(1);
    if (!posixNumber(s, d.b) || s.empty() || s[0] != '.') return false;
    s.remove_prefix(1);
    if (!posixNumber(s, d.c)) return false;
    if (d.a < 1 || d.a > 12 || d.b < 1 || d.b > 5 || d.c > 6) return false;
  } else if (s[0] == 'J') {
    s.remove_prefix(1);
    d.kind = 'J';
    if (!posixNumber(s, d.a) || d.a < 1 || d.a > 365) return false;
  } else {
    d.kind = 'D';
    if (!posixNumber(s, d.a) || d.a > 365) return false;
  }
  d.time = 7200;
  if (!s.empty() && s[0] == '/') {
    s.remove_prefix(1);
    if (!posixTime(s, d.time)) return false;
  }
  return true;
}

std::optional<PosixRule> parsePosix(std::string_view s) {
  PosixRule r;
  int64_t off = 0;
  if (!posixName(s) || !posixTime(s, off)) return std::nullopt;
  r.stdOff = -off;
  if (s.empty()) return r;
  if (!posixName(s)) return std::nullopt;
  r.hasDst = true;
  r.dstOff = r.stdOff + 3600;
  if (!s.empty() && s[0] != ',') {
    if (!posixTime(s, off)) return std::nullopt;
    r.dstOff = -off;
  }
  std::string_view rules = s.empty() ? std::string_view(",M3.2.0,M11.1.0") : s;
  if (rules[0] != ',') return std::nullopt;
  rules.remove_prefix(1);
  if (!posixDate(rules, r.start) || rules.empty() || rules[0] != ',') return std::nullopt;
  rules.remove_prefix(1);
  if (!posixDate(rules, r.end) || !rules.empty()) return std::nullopt;
  return r;
}

// Local seconds from the year's start at which the date falls.
int64_t ruleDay(int y, const PosixRule::Date& d) {
  bool leap = year{y}.is_leap();
  int64_t day = 0;
  if (d.kind == 'J') {
    day = d.a - 1;
    if (leap && d.a >= 60) ++day;
  } else if (d.kind == 'D') {
    day = d.a;
  } else {
    sys_days first = sys_days(year_month_day(year{y} / month(unsigned(d.a)) / 1));
    sys_days jan1 = sys_days(year_month_day(year{y} / 1 / 1));
    unsigned wd = weekday(first).c_encoding();
    int64_t dom = (d.c - int(wd) + 7) % 7 + 7 * (d.b - 1);
    auto last = unsigned(year_month_day_last(year{y} / month(unsigned(d.a)) / std::chrono::last).day());
    while (dom >= int64_t(last)) dom -= 7;
    day = (first - jan1).count() + dom;
  }
  return day * 86400 + d.time;
}

int64_t ruleOffset(const PosixRule& r, int64_t t) {
  if (!r.hasDst) return r.stdOff;
  int y = int(year_month_day(floor<days>(sys_seconds(seconds(t + r.stdOff)))).year());
  int64_t jan1 = sys_seconds(sys_days(year_month_day(year{y} / 1 / 1))).time_since_epoch().count();
  // The start is read in standard time, the end in summer time.
  int64_t start = jan1 + ruleDay(y, r.start) - r.stdOff;
  int64_t end = jan1 + ruleDay(y, r.end) - r.dstOff;
  bool dst = start < end ? (t >= start && t < end) : !(t >= end && t < start);
  return dst ? r.dstOff : r.stdOff;
}

int64_t offsetAt(const Zone& z, int64_t t) {
  if (z.at.empty() || t < z.at.front()) {
    if (z.at.empty() && z.rule) return ruleOffset(*z.rule, t);
    return z.types.empty() ? 0 : z.types.front();
  }
  if (t >= z.at.back() && z.rule) return ruleOffset(*z.rule, t);
  auto i = std::upper_bound(z.at.begin(), z.at.end(), t) - z.at.begin() - 1;
  return z.types[z.idx[std::size_t(i)]];
}

std::optional<Zone> parseZone(std::string_view bytes) {
  auto u = reinterpret_cast<const unsigned char*>(bytes.data());
  if (bytes.size() < 44 || bytes.substr(0, 4) != "TZif") return std::nullopt;
  auto counts = [&](std::size_t at, uint32_t c[6]) {
    for (int i = 0; i < 6; ++i) c[i] = be32(u + at + 20 + 4 * i);
  };
  uint32_t c[6];  // isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt
  counts(0, c);
  auto blockSize = [&](const uint32_t* n, std::size_t timeSize) {
    return uint64_t(n[3]) * timeSize + n[3] + uint64_t(n[4]) * 6 + n[5] + uint64_t(n[2]) * (timeSize + 4) + n[1] +
           n[0];
  };
  std::size_t base = 44, timeSize = 4;
  char version = bytes[4];
  if (version >= '2') {
    uint64_t skip = 44 + blockSize(c, 4);
    if (skip + 44 > bytes.size() || bytes.substr(skip, 4) != "TZif") return std::nullopt;
    counts(skip, c);
    base = skip + 44;
    timeSize = 8;
  }
  if (c[4] == 0 || c[4] > 256 || base + blockSize(c, timeSize) > bytes.size()) return std::nullopt;
  Zone z;
  const unsigned char* p = u + base;
  for (uint32_t i = 0; i < c[3]; ++i, p += timeSize) z.at.push_back(timeSize == 8 ? be64(p) : int32_t(be32(p)));
  for (uint32_t i = 0; i < c[3]; ++i, ++p) {
    if (*p >= c[4]) return std::nullopt;
    z.idx.push_back(*p);
  }
  for (uint32_t i = 0; i < c[4]; ++i, p += 6) z.types.push_back(int32_t(be32(p)));
  if (!std::is_sorted(z.at.begin(), z.at.end())) return std::nullopt;
  if (version >= '2') {
    std::size_t foot = base + blockSize(c, timeSize);
    if (foot < bytes.size() && bytes[foot] == '\n') {
      auto close = bytes.find('\n', foot + 1);
      if (close != std::string_view::npos && close > foot + 1) z.rule = parsePosix(bytes.substr(foot + 1, close - foot - 1));
    }
  }
  return z;
}

// Names as the zone folder has them: no way out of it.
bool plausibleName(const std::string& name) {
  if (name.empty() || name.size() > 255 || name[0] == '/') return false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size() && name[i] != '/') {
      char ch = name[i];
      if (!std::isalnum((unsigned char)ch) && ch != '_' && ch != '-' && ch != '+' && ch != '.') return false;
      continue;
    }
    if (i == start || name[start] == '.') return false;
    start = i + 1;
  }
  return true;
}

std::shared_ptr<const Zone> loadFile(const std::string& path) {
  auto bytes = read_file(path);
  if (!bytes || bytes->size() > (1 << 20)) return nullptr;
  auto z = parseZone(*bytes);
  return z ? std::make_shared<const Zone>(std::move(*z)) : nullptr;
}

std::shared_ptr<const Zone> named(const std::string& name) {
  if (!plausibleName(name)) return nullptr;
  static std::mutex mu;
  // Only zones that loaded are kept: the names are those of files, a bounded set.
  static std::map<std::string, std::shared_ptr<const Zone>> cache;
  {
    std::lock_guard lk(mu);
    if (auto it = cache.find(name); it != cache.end()) return it->second;
  }
  auto z = loadFile("/usr/share/zoneinfo/" + name);
  if (!z) return nullptr;
  std::lock_guard lk(mu);
  return cache.try_emplace(name, std::move(z)).first->second;
}

std::shared_ptr<const Zone> ownZone() {
  // Looked up once: the process's TZ is only read, never set.
  static const std::shared_ptr<const Zone> z = []() -> std::shared_ptr<const Zone> {
    const char* tz = std::getenv("TZ");
    std::string name = tz ? tz : "";
    if (!name.empty() && name[0] == ':') name.erase(0, 1);
    if (!name.empty()) {
      if (auto n = named(name)) return n;
    }
    if (auto local = loadFile("/etc/localtime")) return local;
    return named("UTC");
  }();
  return z;
}

std::shared_ptr<const Zone> zoneOf(const std::string& name) {
  return name.empty() ? ownZone() : named(name);
}

}  // namespace

ZonedTime zonedNow() {
  return {duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count(), ""};
}

bool zoneExists(const std::string& zone) { return zoneOf(zone) != nullptr; }

std::optional<LocalTime> localIn(int64_t ms, const std::string& zone) {
  auto z = zoneOf(zone);
  // A zone that cannot be had at all still gives UTC for this machine's own.
  if (!z && !zone.empty()) return std::nullopt;
  int64_t secs = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  int64_t local = secs + (z ? offsetAt(*z, secs) : 0);
  auto day = floor<days>(sys_seconds(seconds(local)));
  year_month_day ymd{day};
  int64_t rest = local - sys_seconds(day).time_since_epoch().count();
  return LocalTime{int(ymd.year()), int(unsigned(ymd.month())), int(unsigned(ymd.day())), int(rest / 3600),
                   int(rest / 60 % 60), int(rest % 60)};
}

std::optional<int64_t> momentOf(const LocalTime& t, const std::string& zone) {
  auto z = zoneOf(zone);
  if (!z && !zone.empty()) return std::nullopt;
  sys_days day = sys_days(year_month_day(year(t.year) / month(unsigned(t.month)) / 1)) + days(t.day - 1);
  int64_t local = sys_seconds(day).time_since_epoch().count() + int64_t(t.hour) * 3600 + t.minute * 60 + t.second;
  if (!z) return local * 1000;
  // The offsets a day either side: a local time has one moment, two (the
  // hour repeated in autumn: the earlier is taken) or none (the hour skipped
  // in spring: the moment the clocks changed is taken).
  int64_t before = offsetAt(*z, local - 86400), after = offsetAt(*z, local + 86400);
  int64_t a = local - before, b = local - after;
  bool okA = offsetAt(*z, a) == before, okB = offsetAt(*z, b) == after;
  if (okA && okB) return std::min(a, b) * 1000;
  if (okA) return a * 1000;
  if (okB) return b * 1000;
  int64_t lo = std::min(a, b), hi = std::max(a, b);
  int64_t first = offsetAt(*z, lo);
  while (hi - lo > 1) {
    int64_t mid = lo + (hi - lo) / 2;
    (offsetAt(*z, mid) == first ? lo : hi) = mid;
  }
  return hi * 1000;
}

}  // namespace kelm::orch
