#pragma once
// Lengths of text in characters (Unicode code points) the way every limit of
// kelm counts them: a byte that starts no valid UTF-8 sequence counts as one.

#include <cstddef>
#include <string>
#include <string_view>

namespace kelm {

// The byte length of the sequence at s[i]: 1 to 4, or 1 for a byte that does
// not start a valid, shortest-form sequence of a scalar value.
std::size_t utf8_step(std::string_view s, std::size_t i);
// The number of characters of s.
std::size_t utf8_length(std::string_view s);
// The byte length of the first n characters of s (all of s when it is shorter).
std::size_t utf8_prefix(std::string_view s, std::size_t n);
// Appends the UTF-8 form of the code point cp (at most U+10FFFF).
void utf8_append(std::string& out, char32_t cp);

}  // namespace kelm
