/*
 * Checks both path helpers against real folders, links and files in a temporary folder, building
 * the expected values through canonical too, since that folder or /tmp may itself lie behind a
 * link.
 */
#include "kelm/restore/socket.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

#include "kelm/testkit/testkit.hpp"

namespace kelm::restore {
namespace {

namespace fs = std::filesystem;

TEST(Socket, CanonicalResolvesTheExistingPartAndKeepsTheRest) {
  testkit::TempFolder folder("sock");
  const std::string& dir = folder.path;
  fs::path real = fs::path(dir) / "real";
  fs::create_directories(real);
  fs::create_symlink(real, fs::path(dir) / "link");
  std::string base = canonical(dir);
  EXPECT_EQ(canonical(dir + "/link/tmux-1/default"), base + "/real/tmux-1/default");
  // The doubled slash and the dot parts vanish, and x/.. cancels out although x does not exist, so
  // link/./x/../y ends as real/y.
  EXPECT_EQ(canonical(dir + "//link/./x/../y"), base + "/real/y");
  EXPECT_EQ(canonical(""), canonical("."));
  EXPECT_EQ(canonical("/"), "/");
}

TEST(Socket, SocketInFallsBackToTmpForAMissingFolderOrAFile) {
  testkit::TempFolder folder("sock");
  const std::string& dir = folder.path;
  std::string uid = std::to_string(::getuid());
  EXPECT_EQ(socketIn(dir, "work"), canonical(dir) + "/tmux-" + uid + "/work");
  EXPECT_EQ(socketIn(dir + "/missing", "work"), canonical("/tmp/tmux-" + uid + "/work"));
  std::string file = dir + "/f";
  { FILE* f = std::fopen(file.c_str(), "w"); std::fclose(f); }
  // A plain file exists but is no folder, so it leads to /tmp just as a missing path does.
  EXPECT_EQ(socketIn(file, "work"), canonical("/tmp/tmux-" + uid + "/work"));
  EXPECT_EQ(socketIn("", "default"), canonical("/tmp/tmux-" + uid + "/default"));
}

}  // namespace
}  // namespace kelm::restore
