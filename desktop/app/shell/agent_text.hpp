#pragma once
// Text from other machines, agents and programs as the views show it: C0
// and C1 controls dropped (tab kept) before shaping, a line cut at 4096
// bytes on a character boundary with "…", and the line split the diff
// views share.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varlith {

inline constexpr std::size_t kShownLineBytes = 4096;

std::string shown_text(std::string_view s);
// Typed or pasted text: controls dropped, tab too.
std::string without_controls(std::string_view s);
// Lines split at line feeds, a trailing CR dropped, no empty line after a
// final line feed; at most `limit` of them.
std::vector<std::string_view> split_lines(std::string_view text, std::size_t limit = SIZE_MAX);

}  // namespace varlith
