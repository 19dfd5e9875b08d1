#include "desktop/vault/walk.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>

#include "desktop/vault/store.hpp"
#include "desktop/vault/vault_test_folder.hpp"

namespace vault::internal {
namespace {

namespace fs = std::filesystem;
using vault::testing::TestFolder;

// Folders at several depths and of many sizes, with notes, other files,
// hidden entries, links, a note of two names and two names that read the
// same once made valid UTF-8.
void fill(const TestFolder& f) {
  for (int a = 0; a < 8; a++)
    for (int b = 0; b < 6; b++) {
      for (int n = 0; n <= a + b; n++) f.write(fmt::format("f{}/g{}/n{}.md", a, b, n), "x");
      f.write(fmt::format("f{}/g{}/other.txt", a, b), "o");
    }
  for (const char* note : {"f3/g2/h/deep/n.md", ".hidden/n.md", "f1/.n.md", "f6/\xFF.md", "f6/\xFE.md"}) f.write(note, "x");
  fs::create_directories(f.root / "empty/inner");
  fs::create_symlink(f.root / "f0/g0/n0.md", f.root / "f5/alias.md");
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
  // 336 notes in f*/g*, deep's, the two of f6, the link and the second name.
  struct Case {
    const char* what;
    std::optional<std::string> failing;
    std::size_t notes, listed;
  } cases[] = {
      {"every folder listed", std::nullopt, 341, 61},
      {"a deep folder not listed", "f3/g2/h", 340, 60},
      {"a wide folder not listed", "f6", 341 - 57 - 2, 55},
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

}  // namespace
}  // namespace vault::internal
