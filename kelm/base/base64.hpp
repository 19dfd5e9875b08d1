#pragma once
// Standard base64 with padding (RFC 4648, section 4).

#include <optional>
#include <string>
#include <string_view>

namespace kelm {

std::string base64Encode(std::string_view bytes);
// None for anything but canonical padded base64: a stray character, a wrong
// length, or bits left over after the last byte.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace kelm
