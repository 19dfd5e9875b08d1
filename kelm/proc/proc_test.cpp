#include "kelm/proc/proc.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

using namespace kelm::proc;
using Clock = std::chrono::steady_clock;

// A child that sleeps until killed; reaped by the destructor.
struct Child {
  pid_t pid = -1;
  explicit Child(bool ignore_term = false) {
    pid = fork();
    if (pid == 0) {
      if (ignore_term) signal(SIGTERM, SIG_IGN);
      execl("/bin/sh", "/bin/sh", "-c", "while :; do sleep 0.1; done", "sh", "a b", "", "end", (char*)nullptr);
      _exit(127);
    }
    // Wait until exec has happened so /proc shows sleep's own arguments
    // (15 s at the most: a loaded machine takes its time to start one).
    for (int i = 0; i < 3000; ++i) {
      auto a = Args(pid);
      if (a && a->at(0) == "/bin/sh") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

TEST(Proc, ProbeAndArgsOfRealProcesses) {
  EXPECT_EQ(Probe(getpid()), kAlive);
  EXPECT_EQ(Probe(0), kGone);
  EXPECT_EQ(Probe(-5), kGone);
  EXPECT_FALSE(Alive(0));

  Child c;
  EXPECT_TRUE(Alive(c.pid));
  auto args = Args(c.pid);
  ASSERT_TRUE(args);
  // An empty argument in the middle stays; the trailing NUL makes none.
  EXPECT_EQ(*args, (std::vector<std::string>{"/bin/sh", "-c", "while :; do sleep 0.1; done", "sh", "a b", "", "end"}));

  // Ended but not reaped: a zombie counts as gone.
  ASSERT_TRUE(Kill(c.pid));
  for (int i = 0; i < 3000 && !zombie(c.pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(zombie(c.pid));
  EXPECT_EQ(Probe(c.pid), kGone);
  EXPECT_FALSE(Alive(c.pid));
  waitpid(c.pid, nullptr, 0);
  EXPECT_FALSE(Args(c.pid));
  auto err = Terminate(c.pid);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "no such process");
  c.pid = -1;
}

TEST(Proc, ProbeOfAnotherUsersProcess) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to become another user";
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    _exit(Probe(parent));
  }
  int st = 0;
  waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), kNotOurs);
}

TEST(Proc, ZombieStatReadsTheFieldAfterTheLastParen) {
  struct Case {
    const char* stat;
    bool want;
  } cases[] = {
      {"123 (sleep) S 1 123", false},
      {"123 (sleep) Z 1 123", true},
      {"123 (sleep) X 1", true},
      {"123 (a) Z (b) R 1 2", false},  // the name holds ") Z": judged after the last ")"
      {"123 (weird) name) Z 1", true},
      {"123 (sleep) ZZ 1", false},
      {"no paren here Z", false},
      {"123 (sleep)", false},
      {"123 (sleep)   ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(zombieStat(c.stat), c.want) << c.stat;
}

TEST(Proc, PtyErrors) {
  EXPECT_TRUE(PtyFree());
  EXPECT_TRUE(NoPty(ErrNoFreePty()));
  EXPECT_EQ(ErrNoFreePty().message(), "no free pty");
  EXPECT_TRUE(NoPty(kelm::Error::wrap("open terminal", ErrNoFreePty())));
  EXPECT_TRUE(NoPty(kelm::Error::sys(ENXIO)));
  EXPECT_TRUE(NoPty(kelm::Error::sys(ENOSPC)));
  EXPECT_FALSE(NoPty(kelm::Error::sys(ENOENT)));
  EXPECT_FALSE(NoPty(kelm::Error("no free pty")));  // same text, not the same error
}

TEST(Proc, GuardLeavesBAloneWhileAIsThereAndWhenBIsGone) {
  EXPECT_FALSE(waitEither(getpid(), 999999999));
  Guard(0, getpid());  // returns at once
  Guard(getpid(), -1);
}

TEST(Proc, GuardKillsBThatIgnoresTerm) {
  Child a;
  Child b(/*ignore_term=*/true);
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(a.pid, SIGKILL);
    waitpid(a.pid, nullptr, 0);
    a.pid = -1;
  });
  auto start = Clock::now();
  Guard(a.pid, b.pid);
  auto took = Clock::now() - start;
  killer.join();
  int st = 0;
  ASSERT_EQ(waitpid(b.pid, &st, 0), b.pid);
  b.pid = -1;
  ASSERT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ(WTERMSIG(st), SIGKILL);
  // One poll second for a, then about two seconds of SIGTERM grace.
  EXPECT_GE(took, std::chrono::milliseconds(2000));
}

}  // namespace
