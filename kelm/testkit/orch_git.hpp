#pragma once
// Real git repositories in temporary folders for the worktree tests, under a
// private git configuration so the user's own never applies.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kelm/base/format.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/testkit/testkit.hpp"

namespace kelm::orch::testgit {

// A private kelm home and git configuration (with an identity, unless
// asked not to) for one test.
struct GitHome {
  testkit::TempHome home;
  std::string dir = testkit::tempDir("kelm-git");
  explicit GitHome(bool identity = true) {
    std::ofstream(dir + "/gitconfig") << (identity ? "[user]\n\tname = Test\n\temail = test@example.invalid\n" : "")
                                      << "[init]\n\tdefaultBranch = main\n";
    ::setenv("GIT_CONFIG_GLOBAL", (dir + "/gitconfig").c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::unsetenv("GIT_COMMITTER_EMAIL");
    ::unsetenv("EMAIL");
  }
  ~GitHome() {
    ::unsetenv("GIT_CONFIG_GLOBAL");
    ::unsetenv("GIT_CONFIG_NOSYSTEM");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  GitHome(const GitHome&) = delete;
};

// git in the folder; its trimmed standard output, failing the test when git fails.
inline std::string git(const std::string& folder, std::vector<std::string> args) {
  RunOptions o;
  o.argv = {"git", "-C", folder, "-c", "user.name=Test", "-c", "user.email=test@example.invalid"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  auto r = run(o);
  EXPECT_TRUE(r && r->ok()) << "git " << (args.empty() ? "" : args[0]) << ": " << (r ? r->err : r.error().message());
  return r ? std::string(trim(r->out)) : "";
}

inline void write(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A repository with one commit holding README, under dir/name.
inline std::string repoWithCommit(const std::string& dir, const std::string& name = "proj") {
  std::string r = dir + "/" + name;
  std::filesystem::create_directories(r);
  git(r, {"init", "-q", "-b", "main"});
  write(r + "/README", "hello\n");
  git(r, {"add", "-A"});
  git(r, {"commit", "-q", "-m", "first"});
  return r;
}

}  // namespace kelm::orch::testgit
