#pragma once

#include <string>
#include <string_view>

#include "kelm/cli/words.hpp"

namespace kelm::cli {

// The top-level dispatch: runs the command the arguments (without the program
// name) ask for and gives the exit code of the process.
int Run(const std::string& version, const Args& args);
// Whether the word is one of the command table's.
bool knownCommand(std::string_view word);
}  // namespace kelm::cli
