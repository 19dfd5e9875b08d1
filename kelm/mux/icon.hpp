#pragma once
// Icon id and display name of the program in a pane, as every listing fills
// them. The icon registry lives in cmdicon; these two functions are the only
// place mux reaches it.

#include <string>
#include <string_view>

namespace kelm::mux {

struct IconName {
  std::string icon;     // icon id
  std::string command;  // display name
};

// A pane's program from its current command and its terminal device (which
// lets a wrapper such as npx be seen through); no agent kind.
IconName resolve(std::string_view command, std::string_view tty);
// A pane known to run the coding agent `agent`, from its current command.
IconName resolveAgent(std::string_view agent, std::string_view command);

}  // namespace kelm::mux
