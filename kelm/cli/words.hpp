#pragma once
// Finding the command word among the flags: shared by the dispatch and the help.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelm::cli {

using Args = std::vector<std::string>;

// Flags that take a value, so the word after them is never the command word.
bool valueFlag(std::string_view arg);

// The index of the command word in args, or none.
std::optional<std::size_t> commandWordIndex(const Args& args);
inline std::string commandWord(const Args& args) {
  auto i = commandWordIndex(args);
  return i ? args[*i] : std::string();
}

}  // namespace kelm::cli
