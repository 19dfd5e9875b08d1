/*
 * Checks the block arithmetic on fixed numbers, then asks the running system about /tmp, where
 * only the order of the values is known, and about a missing path, which must give ENOENT.
 */
#include "kelm/diskfree/diskfree.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace kelm::diskfree {
namespace {

TEST(DiskfreeSpace, Blocks) {
  Room r = fromBlocks(250, 1000, 4096);
  EXPECT_EQ(r.free, 1024000);
  EXPECT_EQ(r.total, 4096000);
}

TEST(DiskfreeSpace, ThisMachine) {
  auto r = Space("/tmp");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_GT(r->total, 0);
  EXPECT_GE(r->free, 0);
  EXPECT_LE(r->free, r->total);
}

TEST(DiskfreeSpace, MissingPath) {
  auto r = Space("/no/such/path/here");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().errnum(), ENOENT);
  EXPECT_EQ(r.error().message(), "no such file or directory");
}

}  // namespace
}  // namespace kelm::diskfree
