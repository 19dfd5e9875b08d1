#pragma once
// Reading RFC 3339 times: a date, "T", a time with optional fractional
// seconds, and a zone ("Z" or an offset). Writing them is rfc3339() in format.hpp.

#include <chrono>
#include <optional>
#include <string_view>

namespace kelm {

// The instant, to the nanosecond (further digits are cut); none when the text
// is not such a time or names a day or time of day that does not exist.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view s);

}  // namespace kelm
