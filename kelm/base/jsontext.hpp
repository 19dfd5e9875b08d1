#pragma once
// Helpers for JSON as text, before it is parsed or after it was written.

#include <string>
#include <string_view>

namespace kelm {

// Whether arrays and objects nest deeper than limit anywhere in the text.
bool json_deeper_than(std::string_view text, int limit);
// Written JSON with "<", ">" and "&" as \u escapes (they only stand in strings).
std::string escape_markup(std::string_view json);

}  // namespace kelm
