#pragma once
// The control-mode connection to tmux, which tells of pane output as it
// happens: its lines escape what they carry.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>


namespace kelm::watch {

// Control-mode data: \ooo octal escapes and doubled backslashes.
std::string unescape(std::string_view s);

}  // namespace kelm::watch
