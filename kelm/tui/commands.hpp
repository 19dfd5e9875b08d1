#pragma once
// The `:` line's words, its completion, and running kelm children.

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/base/error.hpp"
#include "kelm/base/subprocess.hpp"

namespace kelm::tui {

// Words split at blanks, with '…' and "…" quoting (an empty quoted word counts).
std::vector<std::string> splitWords(std::string_view text);
// A command word completed: one match and a blank, or the matches' common prefix.
std::string complete(const std::string& input);
// The last line of a child's output, escape sequences and white space removed.
std::string lastLine(std::string_view text);

// The kelm program with the arguments, the UI's environment and KELM_UI=1.
RunOptions kelmCmd(const std::string& exe, const std::vector<std::string>& args);

struct Merged {
  std::string output;  // standard output and error as they came
  std::optional<Error> err;
};
// A kelm child in a process session of its own, standard input from nothing,
// killed (with what it started) at the time-out or the stop.
Merged runMerged(const std::string& exe, const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                 std::stop_token stop);

}  // namespace kelm::tui
