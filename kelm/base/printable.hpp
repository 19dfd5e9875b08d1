#pragma once
// Names and texts that come from other machines, devices and processes are
// printed through this filter, so none of them can steer the terminal.

#include <string>
#include <string_view>

namespace kelm {

// Whether a code point is a control character (C0, DEL or C1).
bool controlPoint(char32_t c);
// The text with every control character dropped.
std::string printable(std::string_view text);
// Unicode code points in a UTF-8 text, and its first n of them.
std::size_t codePoints(std::string_view s);
std::string firstPoints(std::string_view s, std::size_t n);

}  // namespace kelm
