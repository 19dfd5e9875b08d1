#include "desktop/vault/walk.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <optional>

#include "desktop/vault/store.hpp"
#include "desktop/vault/vault_test_folder.hpp"

namespace vault::internal {
namespace {

namespace fs = std::filesystem;
using vault::testing::TestFolder;

// Folders at several depths and of many sizes, with notes, other files,
// hidden entries, links (to a note, to nothing, to folders), a note of two
// names and two names that read the same once made valid UTF-8.
void fill(const TestFolder& f) {
  for (int a = 0; a < 8; a++)
    for (int b = 0; b < 6; b++) {
      for (int n = 0; n <= a + b; n++) f.write(fmt::format("f{}/g{}/n{}.md", a, b, n), "x");
      f.write(fmt::format("f{}/g{}/other.txt", a, b), "o");
    }
  for (const char* note : {"f3/g2/h/deep/n.md", ".hidden/n.md", "f1/.n.md", "f6/\xFF.md", "f6/\xFE.md"}) f.write(note, "x");
  fs::create_directories(f.root / "empty/inner");
  fs::create_symlink(f.root / "f0/g0/n0.md", f.root / "f5/alias.md");
  fs::create_symlink(f.root / "nowhere.md", f.root / "f5/dangling.md");
  fs::create_directory_symlink(f.root / "f2", f.root / "f5/folder.md");
  fs::create_directory_symlink(f.root / "f2", f.root / "f4/linked");
  fs::create_hard_link(f.root / "f7/g1/n0.md", f.root / "f7/twice.md");
}

struct Walked {
  Result<Walk> walk;
  std::size_t listed;
};

Walked walk_with(const fs::path& root, unsigned threads, const std::optional<std::string>& failing) {
  if (failing) fail_next_listing(*failing);
  std::size_t before = io_on_this_thread().listings;
  auto walk = walk_vault(root, threads);
  return {std::move(walk), io_on_this_thread().listings - before};
}

// However many threads list the folders, the walk finds the same entries
// in the same order, and a folder that cannot be listed is missed the same.
TEST(Walk, TwoThreadsWalkAsOne) {
  TestFolder f;
  fill(f);
  // 336 notes in f*/g*, deep's, the two of f6, the two links to a note and
  // to nothing, and the second name.
  struct Case {
    const char* what;
    std::optional<std::string> failing;
    std::size_t notes, listed;
  } cases[] = {
      {"every folder listed", std::nullopt, 342, 61},
      {"a deep folder not listed", "f3/g2/h", 341, 60},
      {"a wide folder not listed", "f6", 342 - 57 - 2, 55},
  };
  for (const Case& c : cases) {
    Walked one = walk_with(f.root, 1, c.failing);
    Walked two = walk_with(f.root, 2, c.failing);
    ASSERT_TRUE(one.walk && two.walk) << c.what;
    EXPECT_TRUE(*two.walk == *one.walk) << c.what;
    EXPECT_EQ(two.listed, one.listed) << c.what;
    EXPECT_EQ(one.walk->incomplete, c.failing.has_value()) << c.what;
    EXPECT_TRUE(one.walk->reachable_elsewhere) << c.what;
    EXPECT_EQ(one.walk->notes.size(), c.notes) << c.what;
    EXPECT_EQ(one.listed, c.listed) << c.what;
  }
  // The root not listed fails the walk, on every count of threads.
  for (unsigned threads : {1u, 2u}) {
    Walked none = walk_with(f.root, threads, std::string());
    ASSERT_FALSE(none.walk);
    EXPECT_EQ(none.walk.error().chain(), "reading " + f.root.string() + ": Too many open files");
  }
}

// A folder whose path is too long to open by it (and so to read or save its
// notes by) stays out of the walk, which is then short, as it was when each
// folder was opened by its path.
TEST(Walk, FoldersPastThePathLimitStayOut) {
  TestFolder f;
  const std::string name(200, 'd');
  int fd = ::open(f.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::size_t length = f.root.native().size(), reachable = 0;
  for (int depth = 0; depth < 25; depth++) {
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0700), 0);
    int inner = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(inner, 0);
    fd = inner;
    length += 1 + name.size();
    int note = ::openat(fd, "n.md", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(note, 0);
    ::close(note);
    if (length < PATH_MAX) reachable++;
  }
  ::close(fd);
  ASSERT_LT(reachable, 25u);
  for (unsigned threads : {1u, 2u}) {
    auto walk = walk_vault(f.root, threads);
    ASSERT_TRUE(walk);
    EXPECT_EQ(walk->notes.size(), reachable) << threads;
    EXPECT_TRUE(walk->incomplete) << threads;
  }
  // The tree is removed from its deepest folder up, as no path reaches it.
  fd = ::open(f.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::vector<int> fds{fd};
  for (int depth = 0; depth < 25; depth++) fds.push_back(::openat(fds.back(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ::unlinkat(fds.back(), "n.md", 0);
  for (int depth = 24; depth >= 0; depth--) {
    ::close(fds[depth + 1]);
    ::unlinkat(fds[depth], "n.md", 0);
    ::unlinkat(fds[depth], name.c_str(), AT_REMOVEDIR);
  }
  ::close(fds[0]);
}

}  // namespace
}  // namespace vault::internal
