#pragma once
// Records the watch engine fills and others read.

#include <string>
#include <vector>

namespace kelm::watch {

// One answer of a question on a pane's screen, with the multiplexer keys
// that choose it when sent together in one send-keys command.
struct Option {
  std::string Label;
  std::string Description;        // extra text under the option; may be empty
  std::vector<std::string> Keys;  // "1", "y", "Escape", "Up", "Down", "Enter", ...
  bool Input = false;             // choosing it lets the person type text
  bool operator==(const Option&) const = default;
};

}  // namespace kelm::watch
