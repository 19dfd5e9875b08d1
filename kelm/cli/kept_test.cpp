#include "kelm/cli/kept.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "kelm/base/files.hpp"
#include "kelm/cli/common.hpp"
#include "kelm/testkit/testkit.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kelm;

struct KeptTestTempHome {
  std::string path;
  KeptTestTempHome() {
    std::string t = kelm::testkit::tempTemplate("kelm-kept");
    path = mkdtemp(t.data());
    setenv("VARLITH_HOME", path.c_str(), 1);
  }
  ~KeptTestTempHome() {
    unsetenv("VARLITH_HOME");
    unsetenv("VARLITH_SELF");
    cli::setVersion("dev");
    fs::remove_all(path);
  }
};

TEST(Kept, KeepsTheThreeLastUsed) {
  KeptTestTempHome h;
  cli::setVersion("dev");
  setenv("VARLITH_SELF", "1", 1);
  cli::keepSelf();
  cli::setVersion("1.0.0");
  unsetenv("VARLITH_SELF");
  cli::keepSelf();
  EXPECT_FALSE(fs::exists(cli::keptDir()));  // a dev build, or no runtime pack: nothing kept

  setenv("VARLITH_SELF", "1", 1);
  for (const char* v : {"1.0.0", "1.1.0", "1.2.0", "1.3.0"}) {
    cli::setVersion(v);
    cli::keepSelf();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto kept = cli::keptBinaries();
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].version, "1.3.0");
  EXPECT_EQ(kept[2].version, "1.1.0");
  struct stat st {};
  stat(kept[0].path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(fs::file_size(kept[0].path), fs::file_size(*cli::selfPath()));

  // Using an older one again refreshes it, so the next new one pushes out another.
  cli::setVersion("1.1.0");
  cli::keepSelf();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  cli::setVersion("1.4.0");
  cli::keepSelf();
  std::vector<std::string> versions;
  for (const auto& k : cli::keptBinaries()) versions.push_back(k.version);
  EXPECT_EQ(versions, (std::vector<std::string>{"1.4.0", "1.1.0", "1.3.0"}));
  EXPECT_EQ(cli::keptVersion("1.1.0"), cli::keptPath("1.1.0"));
  EXPECT_EQ(cli::keptVersion("9.9.9"), "");
  EXPECT_EQ(cli::keptVersion(""), "");
  // Other files of the folder are no versions.
  ASSERT_TRUE(write_file_atomic(cli::keptDir() + "/cloudflared", "x"));
  EXPECT_EQ(cli::keptBinaries().size(), 3u);
}

TEST(Kept, CopyFileLeavesNothingBehindOnFailure) {
  KeptTestTempHome h;
  auto r = cli::copyFile(h.path + "/missing", h.path + "/bin/x");
  EXPECT_FALSE(r);
  ASSERT_TRUE(write_file_atomic(h.path + "/src", "bytes"));
  ASSERT_TRUE(cli::copyFile(h.path + "/src", h.path + "/bin/x"));
  EXPECT_EQ(*read_file(h.path + "/bin/x"), "bytes");
  for (auto& e : fs::directory_iterator(h.path + "/bin")) EXPECT_FALSE(e.path().filename().string().starts_with(".kelm-"));
}

TEST(Kept, PreviousWorkingAndFallBack) {
  KeptTestTempHome h;
  fs::create_directories(cli::keptDir());
  auto script = [&](const std::string& v, const std::string& body, int age) {
    std::string p = cli::keptPath(v);
    ASSERT_TRUE(write_file_atomic(p, "#!/bin/sh\n" + body, 0755));
    auto t = fs::file_time_type::clock::now() - std::chrono::seconds(age);
    fs::last_write_time(p, t);
  };
  script("2.0.0", "echo ok 2.0.0\n", 0);                // the running one: never its own fallback
  script("1.9.0", "echo broken >&2; exit 1\n", 10);     // fails its check
  script("1.8.0", "echo '  kelm upgrade   a newer kelm'; exit 1\n", 20);  // from before the check
  script("1.7.0", "echo ok 1.7.0\n", 30);
  auto [path, v] = cli::previousWorking("2.0.0");
  EXPECT_EQ(v, "1.8.0");
  EXPECT_EQ(path, cli::keptPath("1.8.0"));

  cli::setVersion("2.0.0");
  setenv("KELM_FALLBACK_FROM", "2.1.0", 1);
  EXPECT_EXIT(cli::fallBack(Error("ttyd broke"), {}), testing::ExitedWithCode(1),
              "kelm 2.0.0 cannot serve on this machine: ttyd broke.*\n  \\(started in place of 2.1.0, which failed too\\)");
  unsetenv("KELM_FALLBACK_FROM");
  script("1.7.0", "echo \"ran $KELM_FALLBACK_FROM $*\" >&2; exit 3\n", 30);
  fs::remove(cli::keptPath("1.8.0"));
  fs::remove(cli::keptPath("1.9.0"));
  // 1.7.0 now fails its check (exit 3), so nothing is left to fall back to.
  EXPECT_EXIT(cli::fallBack(Error("ttyd broke"), {"--no-tunnel"}), testing::ExitedWithCode(1),
              "no earlier version that works here is kept");
  script("1.7.0", "[ \"$1\" = __preflight ] && { echo ok 1.7.0; exit 0; }\necho \"ran $KELM_FALLBACK_FROM $*\" >&2; exit 3\n",
         30);
  EXPECT_EXIT(cli::fallBack(Error("ttyd broke"), {"--no-tunnel"}), testing::ExitedWithCode(3),
              "starting 1.7.0 instead.*ran 2.0.0 --no-tunnel");
}

}  // namespace
