/*
 * Runs real programs such as sh, printf and ls through run() and start() and checks what comes
 * back: output, exit code, signal and messages. Two of the tests also measure the time run() took,
 * against sleeps that last longer than the bound. The last test puts the same command through both
 * ways of starting a program.
 */
#include "kelm/base/subprocess.hpp"
#include "kelm/base/subprocess_stop.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <stop_token>
#include <thread>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <unistd.h>

namespace {

using kelm::run;
using kelm::RunOptions;

TEST(Subprocess, CapturesOutputStatusAndInput) {
  RunOptions o;
  // cat ends only when run() closes the input pipe after the last byte; otherwise the later
  // commands would not be reached before the deadline.
  o.argv = {"sh", "-c", "cat; echo err >&2; exit 3"};
  o.input = "hello\n";
  auto r = run(o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "hello\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->ok());
  EXPECT_EQ(kelm::describe_failure(*r), "err");
}

TEST(Subprocess, ArgumentsAreNeverReadByAShell) {
  RunOptions o;
  // printf repeats its format for each argument, so the bars show where one ends; a shell would
  // have replaced $(echo no) and split at the semicolon.
  o.argv = {"printf", "%s|", "$(echo no)", "a b", "-x", ";rm"};
  auto r = run(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "$(echo no)|a b|-x|;rm|");
}

TEST(Subprocess, EnvironmentAndFolder) {
  setenv("KELM_TEST_DROP", "1", 1);
  RunOptions o;
  // The form with -unset prints unset only for a variable that does not exist; an empty one would
  // print nothing, so this tells removal from clearing.
  o.argv = {"sh", "-c", "pwd; echo \"$KELM_TEST_SET:${KELM_TEST_DROP-unset}\""};
  o.dir = "/tmp";
  o.env = {{"KELM_TEST_SET", "yes"}, {"KELM_TEST_DROP", std::nullopt}};
  auto r = run(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "/tmp\nyes:unset\n");
}

TEST(Subprocess, DeadlineKillsTheWholeGroup) {
  RunOptions o;
  o.argv = {"sh", "-c", "sleep 30 & sleep 30"};
  o.timeout = std::chrono::milliseconds(200);
  auto start = std::chrono::steady_clock::now();
  auto r = run(o);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_EQ(kelm::describe_failure(*r), "timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// An interrupted command must not wait out its program's deadline.
TEST(Subprocess, StopKillsTheWholeGroupBeforeTheDeadline) {
  std::stop_source stop;
  RunOptions o;
  o.argv = {"sh", "-c", "sleep 30 & echo started; sleep 30"};
  o.timeout = std::chrono::minutes(5);
  // The stop comes from another thread after 300 ms, while run() is asleep in poll with its
  // deadline five minutes away.
  std::jthread asker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
  });
  auto r = run(o, stop.get_token());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->ok());
  EXPECT_EQ(r->signal, SIGKILL);
}

TEST(Subprocess, OutputIsBoundedAndADaemonHoldingThePipeDoesNotHang) {
  RunOptions o;
  // The background sleep keeps the output pipe open for 5 seconds after sh has exited. run() gives
  // it 200 ms, well inside the bound of 3 seconds below.
  o.argv = {"sh", "-c", "head -c 100000 /dev/zero; (sleep 5 &) ; exit 0"};
  o.max_output = 1000;
  auto start = std::chrono::steady_clock::now();
  auto r = run(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), 1000u);
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(Subprocess, MissingProgram) {
  RunOptions o;
  o.argv = {"kelm-no-such-program"};
  auto r = run(o);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("executable file not found"), std::string::npos);
  // An empty argv is refused before any lookup.
  EXPECT_FALSE(run(RunOptions{}));
}

}  // namespace

namespace {

TEST(Subprocess, ChildrenInheritOnlyTheStandardDescriptors) {
  // A descriptor without close-on-exec, as Asio's sockets are; above the
  // one ls opens to read the listing, which would otherwise be taken for it.
  int fd = ::fcntl(2, F_DUPFD, 10);
  ASSERT_GE(fd, 10);
  std::string mine = std::to_string(fd);
  for (bool started : {false, true}) {
    kelm::RunOptions o;
    o.argv = {"sh", "-c", "ls /proc/self/fd"};
    std::string listing;
    if (started) {
      auto p = kelm::start(o);
      ASSERT_TRUE(p);
      char buf[4096];
      ssize_t n;
      while ((n = ::read(p->output_fd(), buf, sizeof buf)) > 0) listing.append(buf, std::size_t(n));
      p->wait();
    } else {
      auto r = kelm::run(o);
      ASSERT_TRUE(r);
      listing = r->out;
    }
    std::vector<std::string> fds;
    std::string cur;
    // The added newline ends the last entry. Whole names are compared, so 10 is not found inside
    // 100.
    for (char c : listing + "\n") {
      if (c == '\n') {
        if (!cur.empty()) fds.push_back(cur);
        cur.clear();
      } else {
        cur.push_back(c);
      }
    }
    EXPECT_EQ(std::count(fds.begin(), fds.end(), mine), 0) << listing;
  }
  ::close(fd);
}

}  // namespace
