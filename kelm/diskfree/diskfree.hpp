#pragma once
// How much room the file system holding a path has.

#include <cstdint>
#include <string>

#include "kelm/base/error.hpp"

namespace kelm::diskfree {

struct Room {
  int64_t free = 0;   // bytes an unprivileged user may still write
  int64_t total = 0;  // bytes of the whole file system
};

// The file system's statistics for path; the statistics call's error as it is.
Result<Room> Space(const std::string& path);

// Room from the statistics: blocks available to users, blocks in all, block size.
Room fromBlocks(uint64_t available, uint64_t blocks, uint64_t blockSize);

}  // namespace kelm::diskfree
