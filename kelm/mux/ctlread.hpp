#pragma once
// Reading a tmux control-mode client's standard output: the layer's own
// client (answers between %begin and %end) and the watch engine's (pane
// output as %output lines) read it the same way.

#include <cstdint>
#include <functional>
#include <string_view>

namespace kelm::mux {

// Hands each line of fd (without its line feed) to line until the end of
// the output or a read error; how many lines it handed over. A last line
// without a line feed is dropped, as tmux ends every line it writes.
std::uint64_t ReadControlLines(int fd, const std::function<void(std::string_view)>& line);

}  // namespace kelm::mux
