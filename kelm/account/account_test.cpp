/*
 * Exercises link parsing, RFC 3339 parsing and the signed-out note through the account functions.
 * The link and note cases steer that code with environment variables, which belong to the whole
 * process, so each sets its variable first and unsets it at the end. The note case also works in a
 * temporary home directory that it removes.
 */
#include "kelm/account/account.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "kelm/base/files.hpp"
#include "kelm/testkit/testkit.hpp"

namespace {

using namespace kelm;
using namespace std::chrono;

TEST(Account, SlugOfALink) {
  setenv("VARLITH_CONTROL", "https://cp.example", 1);
  struct Case {
    std::string link, slug;
  } cases[] = {
      {"https://cp.example/m/box-1", "box-1"}, {"https://cp.example/m/", ""},      {"https://cp.example/m/a/b", ""},
      {"https://cp.example/m/a?x", ""},        {"https://other.example/m/a", ""}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(account::SlugOf(c.link), c.slug) << c.link;
  unsetenv("VARLITH_CONTROL");
  // This build names no control plane: nothing is called and no link matches.
  EXPECT_EQ(account::ControlBase(), "");
  EXPECT_EQ(account::SlugOf("/m/box-1"), "");
}

TEST(Account, RFC3339) {
  auto at = [](const char* s) { return account::parseRFC3339(s); };
  EXPECT_EQ(system_clock::to_time_t(*at("2026-03-07T09:05:00Z")), 1772874300);
  // 10:05 at +01:00 and 04:05 at -05:00 are both 09:05 UTC, so the three forms must give one whole
  // second.
  EXPECT_EQ(system_clock::to_time_t(*at("2026-03-07T10:05:00+01:00")), 1772874300);
  EXPECT_EQ(system_clock::to_time_t(*at("2026-03-07T04:05:00.25-05:00")), 1772874300);
  // In turn: empty, no time, no zone, month 13, and text after the zone.
  for (const char* bad : {"", "2026-03-07", "2026-03-07T09:05:00", "2026-13-07T09:05:00Z", "2026-03-07T09:05:00Zx"})
    EXPECT_FALSE(at(bad)) << bad;
}

TEST(Account, SignedOutNote) {
  std::string t = kelm::testkit::tempTemplate("kelm-account");
  // mkdtemp fills in the template in place, hence the mutable buffer.
  std::string dir = mkdtemp(t.data());
  setenv("VARLITH_HOME", dir.c_str(), 1);
  EXPECT_FALSE(account::SignedOutAt());
  ASSERT_TRUE(write_file_atomic(dir + "/signed-out", "2026-03-07T09:05:00Z\n"));
  EXPECT_TRUE(account::SignedOutAt());
  account::ClearSignedOut();
  EXPECT_FALSE(account::SignedOutAt());
  account::ClearSignedOut();  // a missing note is fine
  unsetenv("VARLITH_HOME");
  std::filesystem::remove_all(dir);
}

}  // namespace
