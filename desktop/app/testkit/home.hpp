#pragma once
// For tests: folders of the test's own under the temporary folder, and the
// desktop's private homes in them (VARLITH_HOME, and HOME where a test runs
// programs that read the user's files), put back and removed at the end.

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "kelm/testkit/testkit.hpp"

namespace desk_test {

// A variable of the environment set (or unset) while the object lives, and
// put back as it was after.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* v = std::getenv(name_.c_str())) was_ = v;
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    if (was_) ::setenv(name_.c_str(), was_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> was_;
};

// A folder of the test's own ("/tmp/STEM-XXXXXX", links resolved), removed
// with everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(const char* stem = "desk-test") : path_(kelm::testkit::tempDir(stem)) {}
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }
  // False when the folder could not be made.
  bool ok() const { return !path_.empty(); }

 private:
  std::filesystem::path path_;
};

// A private user in a temporary folder: VARLITH_HOME is its "home" folder,
// and with `user` HOME is the folder itself; both put back at the end.
class TempHome {
 public:
  struct Options {
    bool user = false;
  };
  explicit TempHome(const char* stem = "desk-home") : TempHome(stem, Options{}) {}
  TempHome(const char* stem, Options o)
      : dir_(stem), home_(dir_ / "home"), varlith_("VARLITH_HOME", home_.string()),
        user_("HOME", o.user ? std::optional<std::string>(dir_.str()) : current("HOME")) {
    std::error_code ec;
    std::filesystem::create_directories(home_, ec);
  }

  // The temporary folder, and the kelm home in it.
  const std::filesystem::path& dir() const { return dir_.path(); }
  const std::filesystem::path& home() const { return home_; }

 private:
  static std::optional<std::string> current(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  TempDir dir_;
  std::filesystem::path home_;
  ScopedEnv varlith_, user_;
};

// The kelm home of a whole test program, in a temporary folder removed
// when the program ends: VARLITH_HOME points there from the first call on,
// so that what the code under test reads or writes there (agent.json,
// settings, saved tabs) is never the real home's. Call it from a static
// initialiser to have it set before the first test. The login shell the
// desktop asks for its search path is the plain one, as in the shares'
// environment, not the user's own with whatever its profile starts.
inline const std::filesystem::path& program_home() {
  static const TempDir dir("desk-test-home");
  static const std::filesystem::path home = [] {
    ::setenv("VARLITH_HOME", dir.str().c_str(), 1);
    ::setenv("SHELL", "/bin/sh", 1);
    return dir.path();
  }();
  return home;
}

}  // namespace desk_test
