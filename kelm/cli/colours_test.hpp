#pragma once
// The styles the commands print, spelled out here rather than taken from
// common.hpp so that a wrong escape there fails a test; strings, for expected
// lines put together with +.
#include <string>

namespace kelm::clitest {

inline const std::string B = "\x1b[1m", D = "\x1b[2m", Rd = "\x1b[31m", G = "\x1b[32m", Y = "\x1b[33m", R = "\x1b[0m";

}  // namespace kelm::clitest
