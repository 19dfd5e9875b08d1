#pragma once
// Help texts: the top help, each command's own text, and the lines cut out of
// the top help for commands that have none of their own.

#include <optional>
#include <string>
#include <string_view>

#include "kelm/cli/words.hpp"

namespace kelm::cli {

std::string_view topHelp();
std::string_view orchHelp();

// The help to print for this command line, or none when the command should run.
std::optional<std::string> helpFor(const Args& args);
std::string commandHelp(std::string_view word);
std::string helpLines(std::string_view word);
std::string workerVerbHelp(std::string_view verb);

}  // namespace kelm::cli
