#pragma once
// Small helpers every command of the command line shares.

#include <cstdio>
#include <string>
#include <string_view>

namespace kelm::cli {

// The version text of this build, kept by Run for every command.
const std::string& version();
void setVersion(std::string v);

// ANSI styles, written whether or not the stream is a terminal.
inline constexpr std::string_view kBold = "\x1b[1m", kDim = "\x1b[2m", kRed = "\x1b[31m", kGreen = "\x1b[32m",
                                  kYellow = "\x1b[33m", kCyan = "\x1b[36m", kReset = "\x1b[0m";
// The same styles as strings, for lines put together with +.
inline const std::string B(kBold), D(kDim), Rd(kRed), G(kGreen), Y(kYellow), C(kCyan), R(kReset);

// An environment variable, "" when it is not set.
std::string env(const char* name);
bool isTTY(std::FILE* f);
// "1 window", "0 windows", "2 windows".
std::string count(long long n, std::string_view noun);
// <kelm home>/agent.log, where the background agent's output goes.
std::string logFile();
// The web pages folder handed to the background agent.
std::string distDir();

}  // namespace kelm::cli
