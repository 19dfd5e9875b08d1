/*
 * Runs the clean-up code against real processes: a default and a named tmux server, clients
 * orphaned on purpose, and shell children for stop. The fixture's orphan starts a client and
 * records its pid, orphaned tells whether process 1 took it over, and TearDown kills the survivors
 * before the base class cleans up. Where orphans go to another process, the two tmux tests skip
 * themselves, because the code under test would rightly find nothing.
 */
#include "kelm/restore/stale.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "kelm/restore/snapshot.hpp"
#include "kelm/restore/socket.hpp"
#include <sys/wait.h>
#include "kelm/testkit/tmux.hpp"

namespace {

using namespace kelm;
using namespace kelm::restore;
using testkit::eventually;

// Signal 0 delivers nothing and only asks whether the pid exists; a process that ended but was not
// yet waited for still counts.
bool alive(int pid) { return ::kill(pid, 0) == 0; }

class Stale : public testkit::TmuxServer {
 protected:
  void TearDown() override {
    for (int pid : orphans)
      if (alive(pid)) ::kill(pid, SIGKILL);
    (void)defaultServer().Run(ctx, {"kill-server"});
    TmuxServer::TearDown();
  }
  Exec defaultServer() { return Exec(tmux->Command()); }
  Exec own() { return Exec(tmux->Command(), {"-L", socket}); }

  // A control client whose kelm died: started through a shell that exits at
  // once, so the client is handed to process 1; its input stays open.
  int orphan(std::vector<std::string> tmuxArgs) {
    // A shell without job control gives a background command /dev/null as input, so the real input
    // is saved as descriptor 3 and handed over explicitly. The client's output goes to /dev/null;
    // otherwise it would hold the pipe open and the read loop below would not end when the shell
    // exits. The pid from echo is thus all that is read.
    std::string line = "exec 3<&0; '" + tmux->Command() + "'";
    for (const auto& a : tmuxArgs) line += " '" + a + "'";
    line += " <&3 3<&- >/dev/null 2>&1 & echo $!";
    RunOptions o;
    o.argv = {"sh", "-c", line};
    o.pipe_input = true;
    auto p = start(o);
    EXPECT_TRUE(p);
    if (!p) return -1;
    std::string out;
    char buf[64];
    for (ssize_t n; (n = ::read(p->output_fd(), buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
    p->wait();
    // Moving the Process out keeps its input pipe open after this method returns; at end of input
    // a control client would leave by itself.
    inputs.push_back(std::move(*p));
    int pid = int(internal::toInt(trim(out)));
    orphans.push_back(pid);
    return pid;
  }
  // Skips the test unless the orphans really went to process 1 (a
  // subreaper above us would take them instead).
  bool orphaned(int pid) {
    // orphan has already waited for the shell, so the parent seen here is the one that took the
    // client over.
    eventually([&] { return parentOf(pid) != -1; });
    return parentOf(pid) == 1;
  }
  std::vector<int> orphans;
  std::vector<Process> inputs;  // hold the clients' input open
};

TEST_F(Stale, ReapOrphansEndsOnlyTheWatchEnginesLeftOverClients) {
  newSession("s");
  auto watchArgs = [&](const std::string& sock) {
    return std::vector<std::string>{"-L", sock, "-C", "attach-session", "-f", "ignore-size", "-t", "=s"};
  };
  int left = orphan(watchArgs(socket));
  // Lacks "-f ignore-size", so isWatchClient turns it down although it is an orphan on the same
  // server.
  int foreign = orphan({"-L", socket, "-C", "attach-session", "-t", "=s"});
  if (!orphaned(left) || !orphaned(foreign)) GTEST_SKIP() << "orphans are not handed to process 1 here";
  // A control client whose kelm still runs: our own child.
  RunOptions o;
  o.argv = {tmux->Command(), "-L", socket, "-C", "attach-session", "-f", "ignore-size", "-t", "=s"};
  o.pipe_input = true;
  auto living = start(o);
  ASSERT_TRUE(living);
  // All three clients must be attached first: one that is not listed yet would survive without
  // proving anything.
  ASSERT_TRUE(eventually([&] {
    auto c = raw({"list-clients", "-F", "#{client_pid}"});
    return c && mux::internal::lines(*c).size() == 3;
  }));

  EXPECT_EQ(ReapOrphans(ctx, own()), 1);
  EXPECT_TRUE(eventually([&] { return !alive(left) || parentOf(left) == -1; }));
  EXPECT_TRUE(alive(foreign)) << "another program's control client is never ended";
  EXPECT_TRUE(alive(living->pid()));
  // With no server under this name the listing fails, which counts as nothing to reap.
  EXPECT_EQ(ReapOrphans(ctx, Exec(tmux->Command(), {"-L", socket + "-none"})), 0);
}

TEST_F(Stale, UnstickEndsTheOrphansOfOneSocket) {
  // Both servers get a session called "s", so the two clients below differ only in their socket.
  ASSERT_TRUE(defaultServer().Run(ctx, {"new-session", "-d", "-s", "s"}));
  newSession("s");
  std::string sock = DefaultSocket();
  EXPECT_EQ(sock, canonical(std::string(std::getenv("TMUX_TMPDIR")) + "/tmux-" + std::to_string(::getuid()) + "/default"));
  EXPECT_EQ(DefaultSocket(std::vector<std::string>{"TMUX_TMPDIR=/no/such/folder"}),
            canonical("/tmp/tmux-" + std::to_string(::getuid()) + "/default"));
  int mine = orphan({"-C", "attach-session", "-f", "ignore-size", "-t", "=s"});
  int otherName = orphan({"-L", socket, "-C", "attach-session", "-f", "ignore-size", "-t", "=s"});
  if (!orphaned(mine) || !orphaned(otherName)) GTEST_SKIP() << "orphans are not handed to process 1 here";
  EXPECT_EQ(socketOf(mine, internal::commandLineOf(mine)), sock);
  EXPECT_EQ(socketOf(otherName, internal::commandLineOf(otherName)), socketIn(std::getenv("TMUX_TMPDIR"), socket));
  // With -S the path is settled before any environment is read, so the pid does not matter here.
  EXPECT_EQ(socketOf(1, "tmux -S /x/../y/sock"), "/y/sock");

  EXPECT_EQ(Unstick(ctx, sock), 1);
  EXPECT_TRUE(eventually([&] { return !alive(mine) || parentOf(mine) == -1; }));
  EXPECT_TRUE(alive(otherName)) << "another socket's client stays";
  // The orphan is gone, so nothing is chosen and the wait for the socket is skipped.
  EXPECT_EQ(Unstick(ctx, sock), 0);

  EXPECT_TRUE(Stuck(Error("new-session -d: server exited unexpectedly")));
  EXPECT_FALSE(Stuck(Error("no server running")));
  EXPECT_FALSE(Stuck(nullptr));
}

TEST(StaleStop, StopKillsOnlyWhatSurvivesTheTerminateSignal) {
  RunOptions o;
  // "ready" is printed after the trap is set. Reading its first byte makes sure that stop cannot
  // send SIGTERM before the shell ignores it, which would end the shell the ordinary way.
  o.argv = {"sh", "-c", "trap '' TERM; echo ready; while :; do sleep 0.05; done"};
  auto stubborn = start(o);
  ASSERT_TRUE(stubborn);
  char c;
  ASSERT_EQ(::read(stubborn->output_fd(), &c, 1), 1);
  RunOptions p;
  p.argv = {"sleep", "100"};
  auto plain = start(p);
  ASSERT_TRUE(plain);
  stop({stubborn->pid(), plain->pid()});
  int a = stubborn->wait(), b = plain->wait();
  EXPECT_TRUE(WIFSIGNALED(a) && WTERMSIG(a) == SIGKILL);
  EXPECT_TRUE(WIFSIGNALED(b) && WTERMSIG(b) == SIGTERM);
  EXPECT_EQ(parentOf(::getpid()), ::getppid());
  // Far above the pids a system hands out, so ps finds no such process.
  EXPECT_EQ(parentOf(999999999), -1);
}

}  // namespace
