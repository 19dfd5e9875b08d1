#pragma once
// The flag checker of the commands that check their flags, and their tables.

#include <map>
#include <string>
#include <string_view>

#include "kelm/cli/words.hpp"

namespace kelm::cli {

// Flag name -> whether it takes a value.
using FlagSpec = std::map<std::string, bool, std::less<>>;
// Flag name -> where that flag belongs instead.
using FlagHints = std::map<std::string, std::string, std::less<>>;

const FlagSpec& globalFlags();
const FlagSpec& workerStartFlags();
const FlagSpec& taskCreateFlags();
const FlagSpec& taskStartFlags();
const FlagSpec& projectFlags();
const FlagHints& workerStartHints();
const FlagHints& taskStartHints();

// Empty when every argument is acceptable, else the one message to print.
std::string checkFlags(const Args& args, const FlagSpec& spec, const FlagHints* hints);

}  // namespace kelm::cli
