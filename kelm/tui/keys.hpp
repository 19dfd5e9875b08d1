#pragma once
// Keyboard bytes as key names: a printable character stands for itself,
// other keys have names such as "enter", "up", "ctrl-r" or "esc".

#include <string>
#include <string_view>
#include <vector>

namespace kelm::tui {

std::vector<std::string> splitKeys(std::string_view bytes);

}  // namespace kelm::tui
