#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kelm/base/subprocess.hpp"
#include "kelm/cmdicon/cmdicon.hpp"
#include "kelm/proc/proc.hpp"
#include "kelm/testkit/testkit.hpp"

namespace {

using namespace kelm::cmdicon;
using Args = std::vector<std::string>;

TEST(CmdIconForeground, PicksTheForegroundLine) {
  struct Case {
    std::string ps;
    Args want;
  };
  const std::vector<Case> cases = {
      // The shell is in the background; the job's leader is not listed first.
      {"  100   100   300 -zsh\n"
       "  301   300   300 node /x/cli.js --flag\n"
       "  300   300   300 npx claude\n",
       {"npx", "claude"}},
      // No leader line: the first line of the foreground group.
      {"100 100 300 -zsh\n302 300 300 sleep 5\n303 300 300 cat\n", {"sleep", "5"}},
      // Arguments are split at white space.
      {"7 7 7 vim  a\tb\n", {"vim", "a", "b"}},
      // Lines of fewer than four fields are ignored.
      {"300 300 300\n301 300 300 top\n", {"top"}},
      {"100 100 300 -zsh\n", {}},
      {"", {}},
      {"garbage\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::foreground(c.ps), c.want) << c.ps;
}

TEST(CmdIconForeground, UnknownTerminals) {
  EXPECT_TRUE(ForegroundArgs("").empty());
  // ps fails on a terminal that does not exist; asking again uses the cache.
  EXPECT_TRUE(ForegroundArgs("/dev/pts/999999").empty());
  EXPECT_TRUE(ForegroundArgs("/dev/pts/999999").empty());
  EXPECT_TRUE(ForegroundArgs("not-a-terminal").empty());
}

// A terminal whose session leader plays a login shell in the background while
// a job of its own process group, started as `node <path>/cli.js`, holds the
// foreground: the shape of a pane running a coding agent through node.
class PaneTerminal {
 public:
  explicit PaneTerminal(const std::string& script) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    tty_ = ptsname(master_);

    const char* shell_argv[] = {"zsh", "-c", "while :; do sleep 1; done", nullptr};
    const char* job_argv[] = {"node", script.c_str(), "--resume", nullptr};
    std::string tty = tty_;
    leader_ = fork();
    if (leader_ == 0) {
      close(master_);
      setsid();
      int fd = open(tty.c_str(), O_RDWR);  // becomes our controlling terminal
      if (fd < 0) _exit(126);
      dup2(fd, 0), dup2(fd, 1), dup2(fd, 2);
      if (fd > 2) close(fd);
      if (fork() == 0) {
        setpgid(0, 0);
        signal(SIGTTOU, SIG_IGN);
        tcsetpgrp(0, getpid());
        signal(SIGTTOU, SIG_DFL);
        execv("/bin/sh", const_cast<char**>(job_argv));
        _exit(127);
      }
      execv("/bin/sh", const_cast<char**>(shell_argv));
      _exit(127);
    }
  }

  ~PaneTerminal() {
    if (job_ > 0) kill(-job_, SIGKILL);
    if (pid_t fg = master_ >= 0 ? tcgetpgrp(master_) : -1; fg > 0) kill(-fg, SIGKILL);
    if (leader_ > 0) {
      kill(-leader_, SIGKILL);
      waitpid(leader_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }

  // Waits until the job runs the script in the foreground.
  bool ready() {
    for (int i = 0; i < 400; ++i) {
      pid_t fg = tcgetpgrp(master_);
      if (fg > 0 && fg != leader_) {
        auto args = kelm::proc::Args(fg);
        auto shell = kelm::proc::Args(leader_);
        if (args && args->at(0) == "node" && shell && shell->at(0) == "zsh") {
          job_ = fg;
          return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  void end_job() {
    kill(-job_, SIGKILL);
    job_ = -1;
  }

  const std::string& tty() const { return tty_; }

 private:
  int master_ = -1;
  std::string tty_;
  pid_t leader_ = -1;
  pid_t job_ = -1;
};

struct TempDir {
  std::string path;
  TempDir() {
    std::string tmpl = kelm::testkit::tempTemplate("kelm-icon");
    const char* d = mkdtemp(tmpl.data());
    path = d ? d : "";
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

TEST(CmdIconForeground, RealPaneThroughNode) {
  if (!kelm::look_path("ps")) GTEST_SKIP() << "ps is not installed";
  TempDir dir;
  std::string pkg = dir.path + "/lib/node_modules/@scope/claude-code";
  std::filesystem::create_directories(pkg);
  std::string script = pkg + "/cli.js";
  std::ofstream(script) << "while :; do sleep 1; done\n";

  PaneTerminal pane(script);
  ASSERT_FALSE(pane.tty().empty());
  ASSERT_TRUE(pane.ready());

  Args args = ForegroundArgs(pane.tty());
  EXPECT_EQ(args, (Args{"node", script, "--resume"}));

  // How a listing resolves the pane's row: the multiplexer reports "node".
  int calls = 0;
  auto fn = [&] {
    ++calls;
    return ForegroundArgs(pane.tty());
  };
  EXPECT_EQ(Resolve("", "node", fn), (Resolved{"claude", "claude-code"}));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Resolve("", "claude", fn), (Resolved{"claude", "claude"}));
  EXPECT_EQ(Resolve("codex", "node", fn), (Resolved{"generic-agent", "codex"}));
  EXPECT_EQ(calls, 1);

  // The answer is kept for a few seconds, even after the job has gone...
  pane.end_job();
  EXPECT_EQ(ForegroundArgs(pane.tty()), args);
  // ...and asked afresh after that.
  std::this_thread::sleep_for(std::chrono::milliseconds(3100));
  EXPECT_TRUE(ForegroundArgs(pane.tty()).empty());
}

}  // namespace
