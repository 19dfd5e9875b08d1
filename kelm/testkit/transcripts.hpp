#pragma once
// Session files of the coding agents for tests: JSON lines written with a
// modification time of the test's choosing, so that which is newer is known.

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kelm/base/files.hpp"

namespace kelm::testkit {

inline void setModified(const std::string& path, int64_t modifiedAt) {
  timespec t[2] = {{time_t(modifiedAt), 0}, {time_t(modifiedAt), 0}};
  ::utimensat(AT_FDCWD, path.c_str(), t, 0);
}

// The lines, one JSON value each, at path (its folders made), last modified
// at the given Unix second.
inline void writeLines(const std::string& path, const std::vector<Json>& lines, int64_t modifiedAt) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    std::ofstream out(path, std::ios::binary);
    for (const auto& l : lines) out << l.dump() << "\n";
  }
  setModified(path, modifiedAt);
}

}  // namespace kelm::testkit
