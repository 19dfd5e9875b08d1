/*
 * Derives the account's small facts from an environment variable, a link's text and a marker file,
 * and keeps no state between calls. The control plane's address is looked up on every call, and a
 * link gives a slug only if it starts with that address. The marker file's text is trimmed and put
 * through the strict time parser, so a missing file and a malformed one both come back as no time.
 */
#include "kelm/account/account.hpp"

#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "kelm/base/files.hpp"
#include "kelm/base/format.hpp"
#include "kelm/home/home.hpp"

namespace kelm::account {
namespace {

// A release build names the maker's control plane; this one names none.
constexpr std::string_view kControlPlane = KELM_DEFAULT_CONTROL;

std::string signedOutPath() { return home::Dir() + "/signed-out"; }

// Checks the length itself, so `at` may lie past the end; on failure `out` may hold a partial
// number.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string ControlBase() {
  const char* v = std::getenv("VARLITH_CONTROL");
  return v && *v ? std::string(v) : std::string(kControlPlane);
}

std::string SlugOf(std::string_view link) {
  // With no base the prefix would be just "/m/", and a bare path would pass for a machine link.
  if (ControlBase().empty()) return "";
  std::string prefix = ControlBase() + "/m/";
  if (!link.starts_with(prefix)) return "";
  std::string_view rest = link.substr(prefix.size());
  if (rest.empty() || rest.find_first_of("/?#") != std::string_view::npos) return "";
  return std::string(rest);
}

std::optional<std::chrono::system_clock::time_point> parseRFC3339(std::string_view s) {
  int y, mo, d, h, mi, se;
  // The size test must precede s[4]: 19 characters reach through the seconds, and a zone needs at
  // least one more.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
    return std::nullopt;
  // A leap second's 60 is let through; timegm carries it into the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  std::size_t i = 19;
  long long nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    long long scale = 100000000;
    std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nanos += (s[i] - '0') * scale;
      // ".25" adds 200000000 and 50000000; after nine digits the scale is 0, so further digits add
      // nothing and cannot overflow.
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om))
      return std::nullopt;
    offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  // timegm takes the fields as UTC whatever the local zone; 10:05 at "+01:00" has offset 3600 and
  // becomes 09:05 UTC.
  std::time_t t = ::timegm(&tm) - offset;
  return std::chrono::system_clock::from_time_t(t) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(nanos));
}

std::optional<std::chrono::system_clock::time_point> SignedOutAt() {
  auto text = read_file(signedOutPath());
  if (!text) return std::nullopt;
  return parseRFC3339(trim(*text));
}

void ClearSignedOut() { ::unlink(signedOutPath().c_str()); }

}  // namespace kelm::account
