/*
 * Checks remote parsing, the search for a git config, the folder cache and the register of seen
 * owners. Most cases write small config files into a temporary folder, and one runs the real git
 * program. The cache and the register are shared by the whole process, so the tests that depend on
 * them reset both first. Time is moved by passing a clock value to the internal functions, not by
 * waiting.
 */
#include "kelm/mux/repo.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kelm/base/subprocess.hpp"
#include "kelm/testkit/tmux.hpp"

namespace kelm::mux {
// GoogleTest finds this by argument-dependent lookup, so it must sit in Forge's own namespace; a
// failed comparison then prints readable fields.
void PrintTo(const Forge& f, std::ostream* os) { *os << f.Kind << " " << f.Host << " " << f.Path; }
}  // namespace kelm::mux

namespace {

using namespace kelm;
using namespace kelm::mux;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Makes the parent folders first and replaces an existing file, which lets a test rewrite one
// config in place.
void writeFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

// The [core] section comes first, so a reader that took lines without tracking sections would have
// something to trip over.
std::string originConfig(const std::string& url) {
  return "[core]\n\tbare = false\n[remote \"origin\"]\n\turl = " + url + "\n";
}

// Each row gives the expected result of both parsers, because they differ on purpose: upper-case
// GitHub.com or a port on https still gives a Forge but no owner/name, and a 40-letter owner gives
// the reverse.
TEST(Repo, ParseForgeAndRepo) {
  struct Case {
    std::string url;
    std::optional<Forge> forge;
    std::string repo;
  } cases[] = {
      {"git@github.com:Owner/Repo.git", Forge{"github", "github.com", "Owner/Repo"}, "Owner/Repo"},
      {"https://github.com/Owner/Repo", Forge{"github", "github.com", "Owner/Repo"}, "Owner/Repo"},
      {"ssh://git@github.com:22/Owner/Repo.git/", Forge{"github", "github.com", "Owner/Repo"}, "Owner/Repo"},
      {"https://user@github.com/Owner/my.repo.git", Forge{"github", "github.com", "Owner/my.repo"}, "Owner/my.repo"},
      {"https://GitHub.com/Owner/Repo", Forge{"github", "github.com", "Owner/Repo"}, ""},
      {"https://github.com:8443/Owner/Repo", Forge{"github", "github.com", "Owner/Repo"}, ""},
      {"https://github.com/a/b/c", std::nullopt, ""},
      // The owner/name pattern stands alone: it does not share the forge's limits.
      {"https://github.com/" + std::string(40, 'o') + "/r", std::nullopt, std::string(40, 'o') + "/r"},
      {"https://github.com/" + std::string(39, 'o') + "/r", Forge{"github", "github.com", std::string(39, 'o') + "/r"},
       std::string(39, 'o') + "/r"},
      {"https://github.com/-owner/r", std::nullopt, "-owner/r"},
      {"https://gitlab.example.com:8443/group/sub/repo.git",
       Forge{"gitlab", "gitlab.example.com:8443", "group/sub/repo"}, ""},
      {"git@gitlab.com:group/repo.git", Forge{"gitlab", "gitlab.com", "group/repo"}, ""},
      {"https://gitlab.com/repo", std::nullopt, ""},
      {"https://github.com/Owner/..", std::nullopt, "Owner/.."},
      {"https://github.com/Owner/a..b", std::nullopt, "Owner/a..b"},
      {"https://gitlab.com/Owner/Repo/x", Forge{"gitlab", "gitlab.com", "Owner/Repo/x"}, ""},
      {"https://.github.com/Owner/Repo", std::nullopt, ""},
      {"https://gitlab.com./group/repo", std::nullopt, ""},
      {"https://bitbucket.org/Owner/Repo", std::nullopt, ""},
      {"/srv/git/repo.git", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // The url is added to the failure message, as the loop alone would not tell which row failed.
    EXPECT_EQ(ParseForge(c.url), c.forge) << c.url;
    EXPECT_EQ(internal::githubRepo(c.url), c.repo) << c.url;
  }
}

// The last case has no slash in its path, so the owner is empty and the key ends in a slash.
TEST(Repo, OwnerKey) {
  EXPECT_EQ((Forge{"github", "github.com", "Owner/Repo"}.Key()), "github:github.com/owner");
  EXPECT_EQ((Forge{"gitlab", "gitlab.example.com:8443", "Group/Sub/Repo"}.Key()),
            "gitlab:gitlab.example.com:8443/group/sub");
  EXPECT_EQ((Forge{"gitlab", "gitlab.com", "repo"}.Key()), "gitlab:gitlab.com/");
}

// Covers a url before the first section, blanks inside the header, a key that merely begins with
// url, two urls where the first wins, and a url in the section that follows origin.
TEST(Repo, OriginURLSections) {
  std::string dir = testkit::tempDir("kelm-cfg");
  struct Case {
    std::string text, want;
  } cases[] = {
      {originConfig("git@github.com:A/B.git"), "git@github.com:A/B.git"},
      {"url = before-any-section\n[remote  \"origin\" ]\n  url=  x  \n", "x"},
      {"[remote \"upstream\"]\n\turl = up\n", ""},
      {"[remote \"origin\"]\n\tfetch = +refs\n\turlx = no\n\turl = yes\n\turl = second\n", "yes"},
      {"[remote \"origin\"]\n[branch \"main\"]\n\turl = no\n", ""},
  };
  for (const auto& c : cases) {
    writeFile(dir + "/config", c.text);
    EXPECT_EQ(originURL(dir + "/config"), c.want) << c.text;
  }
  // A file that cannot be read gives the same answer as one without an origin.
  EXPECT_EQ(originURL(dir + "/missing"), "");
  fs::remove_all(dir);
}

TEST(Repo, FindsConfigOfCheckoutsAndWorktrees) {
  std::string dir = testkit::tempDir("kelm-git");
  // The search starts two folders below the checkout and again at its root; both must reach the
  // same config.
  writeFile(dir + "/main/.git/config", originConfig("git@github.com:Owner/Repo.git"));
  fs::create_directories(dir + "/main/src/deep");
  EXPECT_EQ(gitConfig(dir + "/main/src/deep"), dir + "/main/.git/config");
  EXPECT_EQ(gitConfig(dir + "/main"), dir + "/main/.git/config");

  // A linked worktree: .git is a file pointing (relatively) at a git folder
  // whose commondir leads back to the main checkout's.
  writeFile(dir + "/main/.git/worktrees/wt/commondir", "../..\n");
  writeFile(dir + "/wt/.git", "gitdir: ../main/.git/worktrees/wt\n");
  // The path found still holds the ".." steps from the .git file and from commondir, so it is made
  // canonical before it is compared.
  EXPECT_EQ(fs::weakly_canonical(gitConfig(dir + "/wt")), fs::path(dir + "/main/.git/config"));
  EXPECT_EQ(originURL(gitConfig(dir + "/wt")), "git@github.com:Owner/Repo.git");

  // An absolute gitdir whose folder has no commondir, the form where the git folder's own config
  // is used as it stands.
  writeFile(dir + "/sub/.git", "gitdir: " + dir + "/main/.git\n");
  EXPECT_EQ(gitConfig(dir + "/sub"), dir + "/main/.git/config");
  // A .git file without the gitdir: prefix stops the search instead of letting it climb further.
  writeFile(dir + "/bad/.git", "nonsense\n");
  EXPECT_EQ(gitConfig(dir + "/bad"), "");
  fs::remove_all(dir);
}

// The config is rewritten between lookups: at 29 s the old origin still comes back, and at 31 s
// the file is read again.
TEST(Repo, OriginIsCachedForThirtySeconds) {
  internal::resetRepoCaches();
  std::string dir = testkit::tempDir("kelm-cache");
  writeFile(dir + "/.git/config", originConfig("https://github.com/Old/One"));
  auto t0 = std::chrono::system_clock::now();
  EXPECT_EQ(internal::originOfAt(dir, t0).repo, "Old/One");
  writeFile(dir + "/.git/config", originConfig("https://github.com/New/Two"));
  EXPECT_EQ(internal::originOfAt(dir, t0 + 29s).repo, "Old/One");
  auto fresh = internal::originOfAt(dir, t0 + 31s);
  EXPECT_EQ(fresh.repo, "New/Two");
  EXPECT_EQ(fresh.forge, (Forge{"github", "github.com", "New/Two"}));
  // Relative and empty folders are turned away before the cache or the disk is touched.
  EXPECT_EQ(internal::originOfAt("relative/path", t0).repo, "");
  EXPECT_FALSE(internal::originOfAt("", t0).forge);
  fs::remove_all(dir);
}

// ForgeSeen uses the real clock, so the notes are dated back instead: 23 hours leaves an hour of
// room under the limit, and 25 hours is past it.
TEST(Repo, SeenOwnersForADay) {
  internal::resetRepoCaches();
  auto now = std::chrono::system_clock::now();
  internal::noteForgeAt(Forge{"github", "github.com", "Recent/R"}, now - 23h);
  internal::noteForgeAt(Forge{"github", "github.com", "Old/R"}, now - 25h);
  EXPECT_TRUE(ForgeSeen("github:github.com/recent"));
  // The register holds lower-case keys, so a question in mixed case must still match.
  EXPECT_TRUE(ForgeSeen("GITHUB:github.com/Recent"));
  EXPECT_FALSE(ForgeSeen("github:github.com/old"));
  EXPECT_FALSE(ForgeSeen("github:github.com/never"));
}

// Guards against a difference between the hand-written configs and what git itself writes. Needs
// git on the machine.
TEST(Repo, ForgeOfRealGitCheckout) {
  internal::resetRepoCaches();
  std::string dir = testkit::tempDir("kelm-realgit");
  RunOptions o;
  o.dir = dir;
  o.argv = {"git", "init", "-q"};
  ASSERT_TRUE(kelm::run(o)->ok());
  o.argv = {"git", "remote", "add", "origin", "git@github.com:Owner/Repo.git"};
  ASSERT_TRUE(kelm::run(o)->ok());
  fs::create_directories(dir + "/pkg");
  // Asked from a subfolder, so the climb to .git is part of the check.
  auto f = ForgeOf(dir + "/pkg");
  // Stops the test here when there is no forge, since the next line dereferences it.
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, (Forge{"github", "github.com", "Owner/Repo"}));
  EXPECT_EQ(originOf(dir + "/pkg").repo, "Owner/Repo");
  EXPECT_TRUE(ForgeSeen("github:github.com/owner"));
  fs::remove_all(dir);
}

}  // namespace
