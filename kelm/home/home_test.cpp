/*
 * Runs one table of VARLITH_HOME and HOME pairs through Dir, with both variables put back after
 * each row.
 */
#include "kelm/home/home.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

// Sets or unsets one variable for the life of the object.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string, because the setenv below may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  ~EnvVar() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  // Kept as a bare pointer, so the name must outlive the object; string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(HomeDir, FollowsTheEnvironment) {
  struct Case {
    std::optional<std::string> varlith_home, home;
    std::string want;
  } cases[] = {
      {"/tmp/kh", "/root", "/tmp/kh"},
      {"rel/dir/", "/root", "rel/dir/"},  // unchanged: neither cleaned nor made absolute
      {"", "/home/u", "/home/u/.varlith"},
      {std::nullopt, "/home/u", "/home/u/.varlith"},
      {std::nullopt, std::nullopt, ".varlith"},
      {std::nullopt, "", ".varlith"},
  };
  for (const auto& c : cases) {
    // Destroyed at the end of each pass, so no row sees another's values.
    EnvVar a("VARLITH_HOME", c.varlith_home);
    EnvVar b("HOME", c.home);
    EXPECT_EQ(kelm::home::Dir(), c.want) << c.varlith_home.value_or("<unset>") << " / " << c.home.value_or("<unset>");
  }
}

}  // namespace
