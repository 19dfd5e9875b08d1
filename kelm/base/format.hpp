#pragma once
// The format rules every message of kelm is written in, one helper each.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelm {

// %q: a double-quoted text with its special characters escaped.
std::string quote(std::string_view s);
// A duration the way messages print it: "1m0s", "1.5s", "250ms", "2h3m4s", "0s".
std::string duration_text(std::chrono::nanoseconds d);
// A duration as the command line takes it: decimal numbers with optional
// fractions, each with a unit (ns, us or µs, ms, s, m, h), such as "90s",
// "1.5h" or "-2h45m"; "0" alone needs no unit. None when the text is not one
// or does not fit in 64 bits of nanoseconds.
std::optional<std::chrono::nanoseconds> parse_duration(std::string_view text);
// An RFC 3339 time in UTC with seconds, such as "2026-12-15T19:20:47Z".
std::string rfc3339(std::chrono::system_clock::time_point t);
// Milliseconds since the Unix epoch.
int64_t unix_millis(std::chrono::system_clock::time_point t = std::chrono::system_clock::now());

// Lower-case hexadecimal digits of the bytes, high nibble first.
std::string hex(std::string_view bytes);
// n bytes from the system's random source as 2n hexadecimal digits. Ends the
// process when the system has no randomness: nothing here may run on a
// guessable token.
std::string random_hex(std::size_t n);
// A query string value: letters, digits and "-_.~" stay, a space is "+",
// everything else "%XX".
std::string query_escape(std::string_view s);
// A path segment: the same, but a space is "%20" too.
std::string path_escape(std::string_view s);

// Small string helpers.
std::string_view trim(std::string_view s);
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);

}  // namespace kelm
