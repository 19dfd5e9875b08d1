/*
 * Checks which locale variable decides, using maps in place of the environment, and then what the
 * setter changes in the test process's own environment.
 */
#include "kelm/mux/locale.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

TEST(Locale, FirstSetVariableDecides) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    bool want;
  } cases[] = {
      {{}, false},
      {{{"LC_ALL", "en_US.utf8"}}, true},
      {{{"LC_ALL", "C.UTF-8"}, {"LANG", "C"}}, true},
      {{{"LC_CTYPE", "C"}, {"LANG", "en_US.UTF-8"}}, false},  // LC_CTYPE decides
      {{{"LC_ALL", ""}, {"LC_CTYPE", ""}, {"LANG", "de_DE.Utf8"}}, true},
      {{{"LC_ALL", "POSIX"}, {"LC_CTYPE", "C.UTF-8"}}, false},
  };
  for (const auto& c : cases) {
    auto get = [&](const char* n) {
      auto it = c.env.find(n);
      return it == c.env.end() ? std::string() : it->second;
    };
    EXPECT_EQ(kelm::mux::utf8Locale(get), c.want);
  }
}

TEST(Locale, EnsureSetsOnlyCtype) {
  setenv("LC_ALL", "POSIX", 1);
  setenv("LANG", "C", 1);
  // With LC_CTYPE absent, the value found afterwards can only come from the call.
  unsetenv("LC_CTYPE");
  kelm::mux::EnsureUTF8();
  EXPECT_STREQ(getenv("LC_CTYPE"), "C.UTF-8");
  EXPECT_STREQ(getenv("LC_ALL"), "POSIX");
  EXPECT_STREQ(getenv("LANG"), "C");

  // LC_ALL has to go first: still holding POSIX, it would decide alone and en_US.utf8 would be
  // overwritten.
  unsetenv("LC_ALL");
  setenv("LC_CTYPE", "en_US.utf8", 1);
  kelm::mux::EnsureUTF8();
  EXPECT_STREQ(getenv("LC_CTYPE"), "en_US.utf8");
}

}  // namespace
