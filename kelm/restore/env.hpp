#pragma once
// A variable of another process's environment.

#include <string>
#include <string_view>

namespace kelm::restore {

// The value of name in process pid's environment: from /proc when it can be
// read, else from ps; empty when it is not set or neither answers.
std::string envOf(int pid, std::string_view name);

}  // namespace kelm::restore
