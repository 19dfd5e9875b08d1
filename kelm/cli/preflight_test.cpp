/*
 * Runs the preflight checks against small shell scripts that play ttyd, tmux or another copy of
 * kelm, and compares the error texts word for word. Each script lives in a temporary directory
 * that goes away with its test. The checks read their settings from environment variables, so the
 * tests that set those also unset them at the end, as later tests in the same process would see
 * them. Timing matters too: a check must end near its limit and leave no process behind.
 */
#include "kelm/cli/preflight.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "kelm/base/files.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/testkit/testkit.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct TempDir {
  std::string path;
  TempDir() {
    std::string t = kelm::testkit::tempTemplate("kelm-preflight");
    // mkdtemp writes the final name into its argument, hence the local writable copy.
    path = mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
  std::string script(const std::string& name, const std::string& body) {
    std::string p = path + "/" + name;
    // The stream is a temporary, closed at the end of this statement; on Linux, running a script
    // still open for writing can fail with "text file busy".
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    chmod(p.c_str(), 0755);
    return p;
  }
};

// No process of the check may outlive it: nothing of ours runs the script names.
bool anyRunning(const std::string& marker) {
  kelm::RunOptions o;
  o.argv = {"pgrep", "-f", marker};
  auto r = kelm::run(o);
  return r && r->exit_code == 0;
}

// Covers which line of output is quoted: lines with " E: " or "fail" in either case win over the
// last line, so "Setup FAILED badly" is reported and "last words" is not. Only the sleeping case
// uses up its 1500 ms.
TEST(Preflight, TtydFailuresAreNamed) {
  TempDir d;
  struct Case {
    std::string body, want;
  } cases[] = {
      {"echo '[x] N: starting'; echo '[x] E: could not bind' >&2; exit 1", "ttyd exited at start: [x] E: could not bind"},
      {"exit 0", "ttyd exited at start: it said nothing"},
      {"echo 'Setup FAILED badly'; echo 'last words'; exit 3", "ttyd exited at start: Setup FAILED badly"},
      {"echo '  only line  '; exit 3", "ttyd exited at start: only line"},
      {"echo starting; exec sleep 30", "ttyd did not start listening: starting"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The process id and the counter keep pgrep from matching another case or another run of the
    // tests.
    std::string name = "ttyd-case-" + std::to_string(getpid()) + "-" + std::to_string(n++);
    auto r = kelm::cli::checkTtydAt(d.script(name, c.body), 1500ms);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_FALSE(anyRunning(name));
  }
  auto missing = kelm::cli::checkTtydAt(d.path + "/no-such-ttyd", 1s);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("ttyd does not start: "));
}

// A child of ttyd that keeps its output open must not hold the check past its bound.
TEST(Preflight, ChildHoldingTheOutputDoesNotStretchTheBound) {
  TempDir d;
  std::string name = "ttyd-child-" + std::to_string(getpid());
  std::string pidFile = d.path + "/child.pid";
  auto ttyd = d.script(name, "echo starting; sleep 20 & echo $! > " + pidFile + "; exec sleep 30");
  auto t0 = std::chrono::steady_clock::now();
  auto r = kelm::cli::checkTtydAt(ttyd, 1500ms);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ttyd did not start listening: starting");
  // Well below the 20 s for which the child holds the output, so a check that waited for the
  // output to end would fail here.
  EXPECT_LT(took, 8s);
  // The check kills ttyd alone, so the child is ended here. A missing file reads as 0, which must
  // not reach kill: it would signal the test's own process group.
  int child = std::atoi(kelm::read_file(pidFile).value_or("0").c_str());
  if (child > 0) ::kill(child, SIGKILL);
}

TEST(Preflight, TtydThatAnswersBadly) {
  setenv("FAKE_TTYD_STATUS", "404", 1);
  auto r = kelm::cli::checkTtydAt(FAKE_TTYD, 5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ttyd answered 404");
  setenv("FAKE_TTYD_STATUS", "200", 1);
  EXPECT_TRUE(kelm::cli::checkTtydAt(FAKE_TTYD, 5s));
  unsetenv("FAKE_TTYD_STATUS");
}

#ifdef TTYD_BIN
TEST(Preflight, OurTtydPasses) { EXPECT_TRUE(kelm::cli::checkTtydAt(TTYD_BIN, 10s)); }
#endif

TEST(Preflight, RuntimeChecksInOrder) {
  TempDir d;
  unsetenv("VARLITH_TTYD_BIN");
  setenv("VARLITH_DIST", "/nonexistent", 1);
  EXPECT_TRUE(kelm::cli::preflight(5s));  // a development build has nothing to check

  // This ttyd would fail as well; getting the assets error shows that the assets are looked at
  // first.
  setenv("VARLITH_TTYD_BIN", d.script("ttyd", "exit 1").c_str(), 1);
  setenv("VARLITH_DIST", d.path.c_str(), 1);
  auto r = kelm::cli::preflight(5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the web assets are missing (" + d.path + ")");

  std::ofstream(d.path + "/terminal.html") << "<html></html>";
  setenv("VARLITH_TMUX_BIN", d.script("tmux", "echo 'cannot execute binary file' >&2; exit 126").c_str(), 1);
  r = kelm::cli::preflight(5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "tmux does not run: exit status 126 cannot execute binary file");

  // With a tmux that runs, the check gets as far as the failing ttyd script.
  setenv("VARLITH_TMUX_BIN", "tmux", 1);
  r = kelm::cli::preflight(5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ttyd exited at start: it said nothing");
  unsetenv("VARLITH_TTYD_BIN");
  unsetenv("VARLITH_DIST");
  unsetenv("VARLITH_TMUX_BIN");
}

// Output naming "kelm upgrade" is taken as the help text of a copy without the check; other output
// becomes the message itself.
TEST(Preflight, OfAnotherCopy) {
  TempDir d;
  auto old = kelm::cli::preflightOf(d.script("old-kelm", "echo 'kelm upgrade  replace this program'; exit 1"));
  ASSERT_FALSE(old);
  EXPECT_TRUE(old.error().is(kelm::cli::ErrNoSelfCheck()));
  EXPECT_EQ(old.error().message(), "that version has no self-check");

  auto broken = kelm::cli::preflightOf(d.script("bad-kelm", "echo 'ttyd answered 500' >&2; exit 1"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "ttyd answered 500");
  EXPECT_FALSE(broken.error().is(kelm::cli::ErrNoSelfCheck()));

  EXPECT_TRUE(kelm::cli::preflightOf(d.script("good-kelm", "echo ok 1.0.0")));

  std::string noexec = d.path + "/noexec";
  std::ofstream(noexec) << "x";
  EXPECT_FALSE(kelm::cli::preflightOf(noexec));
}

}  // namespace
