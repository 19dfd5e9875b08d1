#pragma once
// Lexical path helpers with the usual semantics of slash-separated paths: no
// file system access, no links followed.

#include <optional>
#include <string>
#include <string_view>

namespace kelm {

// The shortest equivalent path: repeated slashes, "." elements and ".." after
// a real element removed; "" becomes ".".
std::string clean_path(std::string_view p);
// a and b joined with one slash, cleaned.
std::string join_path(std::string_view a, std::string_view b);
// The path of target relative to base (both absolute, or both relative); none
// when it cannot be expressed.
std::optional<std::string> rel_path(std::string_view base, std::string_view target);
// The last element ("/" for the root, "." for "").
std::string base_name(std::string_view p);
// Everything but the last element, cleaned.
std::string dir_name(std::string_view p);

}  // namespace kelm
