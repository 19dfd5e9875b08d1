#pragma once
// The read-mostly tooling commands: the coding agents' plan limits and the
// usage guard (kelm usage), their past sessions (kelm history), and keeping
// the machine awake (kelm awake).

#include <string>
#include <vector>

#include "kelm/cli/words.hpp"

namespace kelm::cli {

// The words after `usage`.
int usageCommand(const Args& words);
// Whether the usage guard is on, from usage/guard.json.
bool usageGuardOn();
// A bar of 10 cells for a percentage, coloured from 80 % and 95 %.
std::string meter(double percent);
// The whole argument list: its options are looked for anywhere in it.
int historyCommand(const Args& args);
// The words after `awake`.
int awakeCommand(const Args& words);

}  // namespace kelm::cli
