#pragma once
// Copies of the program versions that served here, to fall back to when a
// new version cannot serve on this machine.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kelm/base/error.hpp"
#include "kelm/cli/words.hpp"

namespace kelm::cli {

struct Kept {
  std::string version;
  std::string path;
  int64_t mod = 0;  // modification time, Unix nanoseconds
};

std::string keptDir();
std::string keptPath(const std::string& version);
// The running program's file, symbolic links resolved.
Result<std::string> selfPath();
Result<> copyFile(const std::string& from, const std::string& to);
// Keeps (or refreshes) this version as one that served here; errors dropped.
void keepSelf();
// The kept versions, most recently used first.
std::vector<Kept> keptBinaries();
void pruneKept();
// The newest kept other version that passes its own check: (path, version).
std::pair<std::string, std::string> previousWorking(const std::string& running);
std::string keptVersion(const std::string& version);
// Runs a kept earlier version in this one's place, or says why none can; never returns.
[[noreturn]] void fallBack(const Error& err, const Args& args);

}  // namespace kelm::cli
