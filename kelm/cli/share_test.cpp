/*
 * Checks the parts a share is started from: the arguments and environment handed to the agent, the
 * marker files under the kelm home, a notice printed once and the prompt for a session name. Tests
 * that touch those files create a ShareTestTempHome first, so the code under test works below a
 * throwaway directory. Environment variables belong to the whole process, so a test that sets one
 * removes it again before it ends.
 */
#include "kelm/cli/share.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include <re2/re2.h>

#include "kelm/base/files.hpp"
#include "kelm/cli/common.hpp"
#include "kelm/cli/lines.hpp"
#include "kelm/testkit/testkit.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kelm;

// Must exist before the first call that reads the kelm home. The destructor unsets VARLITH_HOME
// instead of restoring an earlier value, so two of these must not overlap.
struct ShareTestTempHome {
  std::string path;
  ShareTestTempHome() {
    std::string t = kelm::testkit::tempTemplate("kelm-share-unit");
    // mkdtemp writes the chosen name into the template, so it needs the string's own writable
    // buffer.
    path = mkdtemp(t.data());
    setenv("VARLITH_HOME", path.c_str(), 1);
  }
  ~ShareTestTempHome() {
    unsetenv("VARLITH_HOME");
    fs::remove_all(path);
  }
};

TEST(Share, LaunchArguments) {
  using V = std::vector<std::string>;
  // The token is set in the first two cases and expected in neither list, because it travels in
  // the environment checked below. In the third case adoptTunnel replaces the plain --tunnel flag
  // although tunnel is true. The last job number is 2^64 - 1, which would come out wrong if it
  // were narrowed or printed as signed.
  struct Case {
    cli::launchSpec spec;
    V want;
  } cases[] = {
      {{.session = "s", .port = 9, .token = "t"}, V{"__agent", "--session", "s", "--port", "9"}},
      {{.session = "s", .mux = "none", .command = "htop", .port = 9, .token = "t", .tunnel = true},
       V{"__agent", "--session", "s", "--port", "9", "--tunnel", "--mux", "none", "--command", "htop"}},
      {{.session = "s", .port = 9, .tunnel = true, .adoptTunnel = 77, .tunnelURL = "https://a", .takeover = true},
       V{"__agent", "--session", "s", "--port", "9", "--adopt-tunnel", "77", "--tunnel-url", "https://a",
         "--takeover"}},
      {{.session = "s", .port = 9, .adoptTunnel = 77, .tunnelJob = 18446744073709551615ull},
       V{"__agent", "--session", "s", "--port", "9", "--adopt-tunnel", "77", "--tunnel-job", "18446744073709551615"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.spec.args(), c.want);

  cli::launchSpec s{.session = "s", .port = 9, .token = "secret", .startDir = "/srv", .noTelemetry = true};
  unsetenv("VARLITH_DIST");
  auto env = s.env();
  EXPECT_EQ(env["VARLITH_TOKEN"], "secret");
  EXPECT_EQ(env["VARLITH_START_DIR"], "/srv");
  EXPECT_EQ(env["VARLITH_TELEMETRY"], "off");
  EXPECT_EQ(env["VARLITH_DIST"], cli::distDir());
  // A VARLITH_DIST already present in this process is left out of the map, and an empty startDir
  // falls back to the current directory.
  setenv("VARLITH_DIST", "/d", 1);
  s.noTelemetry = false;
  s.startDir.clear();
  env = s.env();
  EXPECT_FALSE(env.contains("VARLITH_DIST"));
  EXPECT_FALSE(env.contains("VARLITH_TELEMETRY"));
  EXPECT_EQ(env["VARLITH_START_DIR"], fs::current_path().string());
  unsetenv("VARLITH_DIST");
}

TEST(Share, SmallPieces) {
  ShareTestTempHome h;
  EXPECT_TRUE(RE2::FullMatch(cli::newToken(), "[0-9a-f]{32}"));
  EXPECT_NE(cli::newToken(), cli::newToken());
  int port = cli::freePort();
  EXPECT_GT(port, 0);
  EXPECT_NE(port, 7681);

  EXPECT_EQ(cli::tail(h.path + "/none", 3), "");
  ASSERT_TRUE(write_file_atomic(h.path + "/log", "a\nb\n c\nd \n\n\t\r\n"));
  // Blank lines at the end do not use up the count, and "d " loses its trailing space while " c"
  // keeps its leading one. Asking for 15 lines gives the four there are.
  EXPECT_EQ(cli::tail(h.path + "/log", 3), "b\n c\nd");
  EXPECT_EQ(cli::tail(h.path + "/log", 15), "a\nb\n c\nd");

  EXPECT_FALSE(cli::startUnderWay());
  cli::markStarting();
  EXPECT_EQ(*read_file(h.path + "/starting"), std::to_string(getpid()));
  EXPECT_TRUE(cli::startUnderWay());
  // No process has this pid, so the marker counts as stale although the file is still there.
  ASSERT_TRUE(write_file_atomic(h.path + "/starting", "999999999"));
  EXPECT_FALSE(cli::startUnderWay());
  cli::clearStarting();
  EXPECT_FALSE(fs::exists(h.path + "/starting"));

  EXPECT_FALSE(cli::wasStopped());
  cli::markStopped();
  EXPECT_TRUE(cli::wasStopped());
  EXPECT_TRUE(RE2::FullMatch(*read_file(h.path + "/stopped"), R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d\n)"));
  cli::clearStopped();
  EXPECT_FALSE(cli::wasStopped());

  cli::Args args{"--mux", "tmux", "--session"};
  EXPECT_EQ(cli::flagValue(args, "--mux"), "tmux");
  EXPECT_FALSE(cli::flagValue(args, "--session"));  // last, with no value
  EXPECT_TRUE(cli::hasFlag(args, "--session"));
}

TEST(Share, TelemetryNoticeOnce) {
  ShareTestTempHome h;
  testing::internal::CaptureStderr();
  cli::sayTelemetryOnce(true);
  // The first call left the notice file behind, so this one must print nothing; the captured text
  // is exactly one notice.
  cli::sayTelemetryOnce(false);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "\x1b[2mReporting is off, so kelm is not watching this machine either:\nno memory warning, and no notice "
            "on your phone when the multiplexer stops.\x1b[0m\n\n");
  EXPECT_EQ(*read_file(cli::noticeFile()), "shown\n");
  fs::remove(cli::noticeFile());
  testing::internal::CaptureStderr();
  cli::sayTelemetryOnce(false);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Off: --no-telemetry, or VARLITH_TELEMETRY=off · https://"),
            std::string::npos);
}

// Answers typed into a pipe.
std::string asked(const std::string& typed, std::string* shown) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  EXPECT_EQ(::write(fds[1], typed.data(), typed.size()), ssize_t(typed.size()));
  // Closing the write end lets the reader meet the end of input instead of blocking. Nothing reads
  // before this point, so the typed text has to fit in the pipe's buffer.
  close(fds[1]);
  cli::LineReader in(fds[0]);
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&buf, &len);
  std::string name = cli::askName(in, out, "default");
  // open_memstream guarantees buf and len only after a flush or close, so the stream is closed
  // before they are read.
  fclose(out);
  *shown = std::string(buf, len);
  free(buf);
  close(fds[0]);
  return name;
}

TEST(Share, AskName) {
  std::string shown;
  EXPECT_EQ(asked("\n", &shown), "default");
  EXPECT_EQ(shown, "\n  \x1b[2mnothing running here yet — name the session, or Enter for \x1b[36mdefault\x1b[0m\n"
                   "  \x1b[36m▸\x1b[0m \n");
  // "my work" is refused for its space and the question is asked again; the second answer is
  // accepted once its surrounding spaces are trimmed.
  EXPECT_EQ(asked("my work\n  work-2 \n", &shown), "work-2");
  EXPECT_NE(shown.find("  \x1b[33mletters, digits, - and _ only\x1b[0m\n"), std::string::npos);
  EXPECT_EQ(asked("", &shown), "default");
  EXPECT_EQ(asked("a b", &shown), "default");  // refused, then the end of input
}

}  // namespace
