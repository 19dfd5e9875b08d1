/*
 * Asks statfs about a path and turns its block counts into bytes. A call interrupted by a signal
 * is repeated; another failure is returned with its errno.
 */
#include "kelm/diskfree/diskfree.hpp"

#include <sys/statfs.h>

#include <cerrno>

namespace kelm::diskfree {

Room fromBlocks(uint64_t available, uint64_t blocks, uint64_t blockSize) {
  return Room{int64_t(available * blockSize), int64_t(blocks * blockSize)};
}

Result<Room> Space(const std::string& path) {
  struct statfs st {};
  int rc;
  do {
    rc = ::statfs(path.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(Error::sys(errno));
  return fromBlocks(uint64_t(st.f_bavail), uint64_t(st.f_blocks), uint64_t(st.f_bsize));
}

}  // namespace kelm::diskfree
