#pragma once
// Code points and Unicode white space, as every document rule reads text: a
// byte that starts no valid UTF-8 sequence is one character that is neither
// white space nor a letter.

#include <cstddef>
#include <string>
#include <string_view>

namespace kelm::docs::text {

// The code point at s[i] and its length in bytes; an invalid byte gives
// U+FFFD and 1.
char32_t decode(std::string_view s, std::size_t i, std::size_t* len);
bool isSpace(char32_t c);
// U+0000 to U+001F and U+007F to U+009F.
bool isControl(char32_t c);
// s without white space at either end.
std::string_view trim(std::string_view s);
// The case-folded form, code point by code point (simple folding), for
// comparing without regard to case.
std::string fold(std::string_view s);
// The lower-case form, code point by code point.
std::string lower(std::string_view s);

}  // namespace kelm::docs::text
