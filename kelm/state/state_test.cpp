#include "kelm/state/state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include "kelm/testkit/testkit.hpp"

namespace {

struct TempHome {
  std::string path;
  TempHome() {
    std::string t = kelm::testkit::tempTemplate("kelm-state");
    path = mkdtemp(t.data());
    setenv("VARLITH_HOME", (path + "/home").c_str(), 1);
  }
  ~TempHome() {
    unsetenv("VARLITH_HOME");
    std::filesystem::remove_all(path);
  }
};

TEST(State, RecordRoundTripsWithItsKeyOrderOwnerOnly) {
  TempHome h;
  kelm::state::Agent a;
  a.pid = 42;
  a.port = 7681;
  a.token = "0123456789abcdef0123456789abcdef";
  a.session = "work";
  a.startedAt = 1797362447000;
  a.version = "0.1.0";
  ASSERT_TRUE(kelm::state::Write(a));
  auto text = kelm::read_file(kelm::state::Path());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n  \"pid\": 42,\n  \"port\": 7681,\n  \"token\": \"0123456789abcdef0123456789abcdef\",\n"
            "  \"session\": \"work\",\n  \"startedAt\": 1797362447000,\n  \"version\": \"0.1.0\"\n}");
  struct stat st {};
  stat(kelm::state::Path().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = kelm::state::Read();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->to_json(), a.to_json());
}

TEST(State, RunningDropsARecordWhoseProcessIsNotAnAgent) {
  TempHome h;
  kelm::state::Agent a;
  a.pid = getpid();  // alive, but not a background agent
  a.port = 1;
  ASSERT_TRUE(kelm::state::Write(a));
  EXPECT_FALSE(kelm::state::Running());
  EXPECT_FALSE(kelm::state::Read());
  ASSERT_TRUE(kelm::write_file_atomic(kelm::state::Path(), "not json"));
  EXPECT_FALSE(kelm::state::Read());
}

}  // namespace
