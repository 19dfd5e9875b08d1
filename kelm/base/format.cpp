/*
 * Turns text, durations, times and raw bytes into the strings that messages and URLs carry, and
 * reads durations back. No function keeps state between calls. Quoting relies on the UTF-8 decoder
 * to tell characters it may copy from bytes it must escape. Both duration functions work on an
 * unsigned magnitude in nanoseconds and apply the sign last, which lets them handle the most
 * negative 64-bit value.
 */
#include "kelm/base/format.hpp"

#include <sys/random.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <vector>

#include <fmt/format.h>

namespace kelm {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
std::size_t utf8_seq(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length: 0xc3 >> 5 is 6, so two bytes. A stray continuation
  // byte such as 0x80 matches no pattern and gives 0.
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  cp = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 2) return 0;
    cp = (cp << 6) | (c & 0x3f);
  }
  // The smallest code point that needs each length, indexed by length. It rejects overlong forms:
  // 0xc0 0x80 decodes to 0, below 0x80. Surrogates and values past 0x10ffff are refused as well.
  static constexpr char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < min_for_len[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

// Formats v (in units of 10^-prec) as a decimal with trailing zeros dropped.
std::string frac(uint64_t v, int prec) {
  uint64_t pow = 1;
  for (int i = 0; i < prec; ++i) pow *= 10;
  std::string out = std::to_string(v / pow);
  uint64_t rest = v % pow;
  if (rest) {
    // The padding keeps leading zeros: 1050 with prec 3 leaves a rest of 50, which becomes "050",
    // then "05", giving "1.05" and not "1.5".
    std::string digits = fmt::format("{:0{}}", rest, prec);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t len = utf8_seq(s, i, cp);
    if (len == 0) {
      // Only the one bad byte is escaped and decoding resumes right after it, so valid text that
      // follows stays readable.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    i += len;
    // Each continue here goes on with the for loop, so a character with a short escape skips the
    // checks below; i has already moved past it.
    switch (cp) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      default: break;
    }
    if (cp < 0x20 || cp == 0x7f) {
      out += fmt::format("\\x{:02x}", uint32_t(cp));
    } else if ((cp >= 0x80 && cp < 0xa0) || cp == 0xad || cp == 0x2028 || cp == 0x2029 || cp == 0xfeff) {
      out += fmt::format("\\u{:04x}", uint32_t(cp));
    } else {
      // Copies the original bytes, from i - len because i already points past the sequence.
      out.append(s.substr(i - len, len));
    }
  }
  out += '"';
  return out;
}

std::string duration_text(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negating INT64_MIN directly would overflow. Adding 1 first gives INT64_MAX after the negation,
  // and the last 1 is added unsigned, reaching 2^63.
  uint64_t u = neg ? uint64_t(-(ns + 1)) + 1 : uint64_t(ns);
  std::string out;
  if (u < 1000000000ull) {
    if (u < 1000) out = std::to_string(u) + "ns";
    else if (u < 1000000) out = frac(u, 3) + "µs";
    else out = frac(u, 6) + "ms";
  } else {
    uint64_t secs_ns = u % 60000000000ull;
    uint64_t mins = u / 60000000000ull;
    uint64_t hours = mins / 60;
    mins %= 60;
    if (hours) out += std::to_string(hours) + "h";
    // Minutes are printed after hours even when zero, so 3600 s reads "1h0m0s"; seconds are
    // printed in every case of this branch.
    if (hours || mins) out += std::to_string(mins) + "m";
    out += frac(secs_ns, 9) + "s";
  }
  return neg ? "-" + out : out;
}

// Takes an optional sign, then sums number and unit pairs until the text is used up: "1h2m3.25s"
// adds 3600, 120 and 3.25 seconds. Units may come in any order or repeat.
std::optional<std::chrono::nanoseconds> parse_duration(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is removed, so "-0" and "+0" pass as well.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  struct Unit {
    std::string_view name;
    uint64_t ns;
  };
  // Longest names first, so "ms" is never read as "m" followed by "s".
  static constexpr Unit units[] = {{"ns", 1},          {"us", 1000},          {"\u00b5s", 1000}, {"\u03bcs", 1000},
                                   {"ms", 1000000},    {"s", 1000000000ull},  {"m", 60000000000ull},
                                   {"h", 3600000000000ull}};
  // 2^63 is one more than the largest int64_t, so a total of exactly this much is valid only with
  // a minus sign.
  constexpr uint64_t limit = uint64_t(1) << 63;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(std::isdigit((unsigned char)s[0]) || s[0] == '.')) return std::nullopt;
    uint64_t whole = 0;
    std::size_t i = 0;
    bool digits = false;
    for (; i < s.size() && std::isdigit((unsigned char)s[i]); ++i) {
      // Checked before the multiplication: at or below this bound, whole * 10 + 9 cannot exceed
      // limit.
      if (whole > (limit - 9) / 10) return std::nullopt;
      whole = whole * 10 + uint64_t(s[i] - '0');
      digits = true;
    }
    uint64_t frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      for (++i; i < s.size() && std::isdigit((unsigned char)s[i]); ++i) {
        digits = true;
        if (scale > limit / 10) continue;  // digits past what nanoseconds can hold
        frac = frac * 10 + uint64_t(s[i] - '0');
        scale *= 10;
      }
    }
    // A lone "." has no digit on either side and is refused, while ".5s" and "1.s" are both
    // accepted.
    if (!digits) return std::nullopt;
    s.remove_prefix(i);
    const Unit* unit = nullptr;
    // "250ms" matches both "m" and "ms" after its digits; the longer name wins.
    for (const auto& u : units)
      if (s.starts_with(u.name) && (!unit || u.name.size() > unit->name.size())) unit = &u;
    if (!unit) return std::nullopt;
    s.remove_prefix(unit->name.size());
    // Dividing the limit avoids an overflow in the product on the next line.
    if (whole > limit / unit->ns) return std::nullopt;
    uint64_t v = whole * unit->ns;
    // For ".5s" this is 5 * 1000000000 / 10, or 500000000 ns. Anything below a nanosecond is cut
    // off.
    if (frac) v += uint64_t(static_cast<long double>(frac) * static_cast<long double>(unit->ns) / static_cast<long double>(scale));
    if (v > limit) return std::nullopt;
    total += v;
    if (total > limit) return std::nullopt;
  }
  if (!neg && total == limit) return std::nullopt;
  // INT64_MIN has no positive counterpart to negate, so it is chosen directly and left alone
  // below.
  int64_t n = total == limit ? INT64_MIN : int64_t(total);
  return std::chrono::nanoseconds(neg && n != INT64_MIN ? -n : n);
}

std::string rfc3339(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

int64_t unix_millis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, because a negative char would index outside the digit table after the shift.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string random_hex(std::size_t n) {
  std::string b(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t k = ::getrandom(b.data() + got, n - got, 0);
    // A signal may interrupt the call before it delivers anything; a short read is continued from
    // got.
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) std::abort();
    got += std::size_t(k);
  }
  return hex(b);
}

namespace {
// Works byte by byte, so a character of several UTF-8 bytes becomes several escapes: "é" gives
// "%C3%A9".
std::string escape(std::string_view s, bool spaceAsPlus) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(char(c));
    } else if (c == ' ' && spaceAsPlus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}
}  // namespace

std::string query_escape(std::string_view s) { return escape(s, true); }
std::string path_escape(std::string_view s) { return escape(s, false); }

// The result is a view into the caller's text and lives no longer than that text does.
std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Changes only ASCII letters, whatever the locale; the bytes of other UTF-8 characters pass
// through unchanged.
std::string to_lower(std::string_view s) {
  std::string o(s);
  for (auto& c : o)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return o;
}

std::string to_upper(std::string_view s) {
  std::string o(s);
  for (auto& c : o)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return o;
}

}  // namespace kelm
