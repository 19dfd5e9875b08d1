/*
 * Tests terminal-ghost detection and cleaning at three levels: pure parsing, a fake process table
 * written to a temp folder, and real shells on real ptys. The fixture writes the same small text
 * files the kernel offers under /proc, and Local is pointed at that folder instead. The live test
 * starts two orphaned shells, hides their masters from Look through a subclass, then runs Scan and
 * Clean on them. Order matters there: the shells must have settled before the scan, and one other
 * master must stay visible or Scan refuses to judge.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "kelm/base/files.hpp"
#include "kelm/ghost/ghost.hpp"

namespace kelm::ghost {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string tempDir() {
  // mkdtemp replaces the X's in place, so it needs this writable string; the result is "" when no
  // folder could be made.
  std::string t = (fs::temp_directory_path() / "kelm-ghost-XXXXXX").string();
  return ::mkdtemp(t.data()) ? t : "";
}

TEST(GhostLocal, StatFields) {
  // Majors 136 to 143 hold 256 ptys each, so (137 << 8) | 44 is 256 + 44 = 300. Minor bits above
  // the low eight sit from bit 20 up, which makes the last case minor 256 of major 136. Any device
  // that is no pty slave gives -1.
  struct Case {
    int64_t dev;
    int want;
  } ttys[] = {
      {(136 << 8) | 3, 3},           {(137 << 8) | 44, 300}, {(143 << 8) | 255, 2047}, {(4 << 8) | 1, -1}, {0, -1},
      {(136 << 8) | (1 << 20), 256},
  };
  for (const auto& c : ttys) EXPECT_EQ(internal::ptsIndex(c.dev), c.want) << c.dev;

  // The process name may itself hold spaces and parentheses, here "a) b (c)", so the fields can
  // only be counted from the last ")". Device 34819 is 136 * 256 + 3, that is pts/3.
  auto s = internal::parseStat("42 (a) b (c)) S 1 42 42 34819 42 0 0 0 0 0 0 0 0 0 20 0 1 0 123456 0 0\n");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, 'S');
  EXPECT_EQ(s->ppid, 1);
  EXPECT_EQ(s->ttyNr, 34819);
  EXPECT_EQ(s->startTicks, 123456);
  // Cut off before the start time, so there is no partial result.
  EXPECT_FALSE(internal::parseStat("42 (x) S 1 2 3"));
  EXPECT_FALSE(internal::parseStat("no parenthesis"));
  for (char c : std::string("SITt")) EXPECT_TRUE(internal::idleStat(c)) << c;
  for (char c : std::string("RDZX")) EXPECT_FALSE(internal::idleStat(c)) << c;
}

// A /proc of files: each process a folder with stat, cmdline and open files.
class GhostProcTable : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tempDir();
    ASSERT_FALSE(root.empty());
    write("uptime", "1000.00 3000.00\n");
    // Folders whose names are not pids, as in a real /proc; the table must not count them as
    // processes.
    fs::create_directories(root + "/self");
    fs::create_directories(root + "/sys");
  }
  void TearDown() override { fs::remove_all(root); }
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(root + "/" + rel).parent_path());
    std::ofstream(root + "/" + rel) << text;
  }
  void process(int pid, int ppid, char state, int tty, int64_t ticks, const std::string& cmdline) {
    // The inverse of ptsIndex for 0 to 2047: tty 300 becomes (137 << 8) | 44, and a negative tty
    // becomes 0, no terminal.
    int64_t dev = tty < 0 ? 0 : ((136 + tty / 256) << 8) | (tty % 256);
    write(std::to_string(pid) + "/stat", std::to_string(pid) + " (x) " + state + " " + std::to_string(ppid) + " 1 1 " +
                                             std::to_string(dev) + " 1 0 0 0 0 0 0 0 0 0 20 0 1 0 " +
                                             std::to_string(ticks) + " 0 0\n");
    write(std::to_string(pid) + "/cmdline", cmdline);
    fs::create_directories(root + "/" + std::to_string(pid) + "/fd");
  }
  void master(int pid, int fd, const std::string& info) {
    // Every master links to the same /dev/ptmx, so the link alone can't tell which pts it serves;
    // that comes from the tty-index line in fdinfo.
    fs::create_symlink("/dev/ptmx", root + "/" + std::to_string(pid) + "/fd/" + std::to_string(fd));
    write(std::to_string(pid) + "/fdinfo/" + std::to_string(fd), info);
  }
  std::string root;
};

TEST_F(GhostProcTable, LookReadsTheTable) {
  // The explicit lengths keep the NUL bytes that separate arguments in cmdline; a plain literal
  // would end at the first one.
  process(10, 1, 'S', 3, 50000, std::string("-zsh\0", 5));
  process(11, 10, 'S', 3, 50100, std::string("/usr/bin/gitstatusd\0-G\0v1\0", 26));
  process(20, 1, 'S', -1, 100, "/usr/bin/term-server");
  master(20, 5, "pos:\t0\nflags:\t02\ntty-index:\t7\n");
  process(30, 20, 'S', 7, 900, "bash");
  process(40, 1, 'R', 4, 900, "-bash");
  Local os(root);
  auto m = os.Look();
  ASSERT_TRUE(m) << m.error().message();
  // Pid 20 holds the master of pts/7, so the bash there is no ghost, and only pts/3 is left as a
  // row.
  EXPECT_EQ(m->Masters, std::set<int>{7});
  EXPECT_EQ(m->Procs.size(), 5u);
  auto l = Find(*m);
  ASSERT_TRUE(l) << l.error().message();
  ASSERT_EQ(l->Rows.size(), 1u);
  const Row& r = l->Rows[0];
  EXPECT_EQ(r.TTY, "pts/3");
  EXPECT_EQ(r.PIDs, (std::vector<int>{10, 11}));
  EXPECT_EQ(r.Argv, "-zsh");
  EXPECT_EQ(r.AgeSec, 500);  // booted 1000 s ago, started 500 s after boot
  EXPECT_EQ(l->Skipped, 1);  // the running bash on pts/4

  // Pid 99 does not exist and is simply absent from the answer.
  auto again = os.Again({10, 11, 99});
  EXPECT_EQ(again.size(), 2u);
  EXPECT_TRUE(internal::same(r.procs, again));
  EXPECT_EQ(again[11].Args, "/usr/bin/gitstatusd -G v1");

  // One unnamed master fails the whole look. Leaving it out would make the terminal it serves look
  // abandoned.
  master(20, 6, "pos:\t0\nflags:\t02\n");
  auto bad = os.Look();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "pid 20 holds a pty master this kernel does not name (no tty-index)");
}

TEST_F(GhostProcTable, NoMasterSeenJudgesNothing) {
  // An idle shell with no master in sight, which would be a ghost if the empty master set were
  // believed.
  process(10, 1, 'S', 3, 50000, "-zsh");
  Local os(root);
  auto l = Scan(os);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(), "no pty master could be seen; nothing is called a ghost");
}

// The real machine, with one difference: the masters this test holds count
// as unseen, the way a master held by another user's process is.
class Unseen : public Local {
 public:
  std::set<int> hidden;
  kelm::Result<Machine> Look() override {
    auto m = Local::Look();
    // Only a successful look is altered; an error passes through as it is.
    if (m)
      for (int i : hidden) m->Masters.erase(i);
    return m;
  }
};

// A shell on a fresh pty, orphaned so that its parent is pid 1; the master
// stays with the test so the shell waits for input.
struct Orphan {
  // These defaults mean "not started", and the destructor relies on them: kill with pid 0 would
  // signal the test's own process group.
  int master = -1;
  int pid = 0;
  int index = -1;
  std::string tty;

  static Orphan start(const std::string& dir, bool deaf) {
    Orphan o;
    int slave = -1;
    char name[64] = {};
    if (::openpty(&o.master, &slave, name, nullptr, nullptr) != 0) return o;
    ::close(slave);
    // "/dev/pts/7" gives tty "pts/7" and index 7.
    o.tty = std::string(name).substr(5);  // "pts/N"
    o.index = std::stoi(o.tty.substr(4));
    int fds[2];
    if (::pipe(fds) != 0) return o;
    // Two forks: the middle child exits at once, which orphans the shell. Only the middle child
    // learns the shell's pid, so it sends it back through the pipe.
    pid_t mid = ::fork();
    if (mid == 0) {
      pid_t pid = ::fork();
      if (pid == 0) {
        ::setsid();
        // It becomes the controlling terminal because setsid has just left the process without one
        // and O_NOCTTY is not given.
        int s = ::open(name, O_RDWR);  // the session's controlling terminal
        ::dup2(s, 0);
        ::dup2(s, 1);
        ::dup2(s, 2);
        // Drops the inherited pipe ends and pty masters, including that of an Orphan started
        // earlier; otherwise the shell would itself hold a master.
        for (int fd = 3; fd < 256; ++fd) ::close(fd);
        // An ignored signal stays ignored across exec, so the shell starts out deaf to SIGHUP.
        if (deaf) ::signal(SIGHUP, SIG_IGN);
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        ::execl("/bin/sh", "sh", "-i", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      (void)!::write(fds[1], &pid, sizeof pid);
      ::_exit(0);
    }
    ::close(fds[1]);
    (void)!::read(fds[0], &o.pid, sizeof o.pid);
    ::close(fds[0]);
    ::waitpid(mid, nullptr, 0);
    return o;
  }
  std::string stat() const { return read_file("/proc/" + std::to_string(pid) + "/stat").value_or(""); }
  ~Orphan() {
    if (pid > 0) ::kill(pid, SIGKILL);
    if (master >= 0) ::close(master);
  }
};

// Waits until the shell sleeps in its read with its parent gone.
bool settled(const Orphan& o) {
  // At most 250 * 20 ms, about 5 s. The terminal is checked as well as the state, since the child
  // may sleep before it has opened its pty.
  for (int i = 0; i < 250; ++i) {
    auto s = internal::parseStat(o.stat());
    if (s && s->state == 'S' && internal::ptsIndex(s->ttyNr) == o.index) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(GhostLive, CleansARealGhostAndLeavesADeafOne) {
  // The working folder read back later has its symlinks resolved, so the expected path must be
  // resolved too.
  std::string dir = fs::canonical(tempDir()).string();
  Orphan plain = Orphan::start(dir, false);
  Orphan deaf = Orphan::start(dir, true);
  ASSERT_GT(plain.pid, 0);
  ASSERT_GT(deaf.pid, 0);
  ASSERT_TRUE(settled(plain)) << plain.stat();
  ASSERT_TRUE(settled(deaf)) << deaf.stat();
  if (internal::parseStat(plain.stat())->ppid != 1) GTEST_SKIP() << "orphans here go to a subreaper, not pid 1";

  Unseen os;
  // The qualified call goes past the override and shows what is really visible.
  auto seen = os.Local::Look();
  ASSERT_TRUE(seen) << seen.error().message();
  EXPECT_TRUE(seen->Masters.contains(plain.index)) << "the test's own master is read from /proc";

  // The scan refuses to call anything a ghost when it can see no pty master
  // at all; keep one of our own in sight, whatever else runs on the machine.
  int visible = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(visible, 0);
  // A destructor closes the descriptor even when a failed ASSERT returns early.
  struct CloseFd {
    int fd;
    ~CloseFd() { ::close(fd); }
  } keepVisible{visible};
  os.hidden = {plain.index, deaf.index};
  auto l = Scan(os);
  ASSERT_TRUE(l) << l.error().message();
  // Searched by terminal, since the machine may have ghosts of its own.
  auto row = std::find_if(l->Rows.begin(), l->Rows.end(), [&](const Row& r) { return r.TTY == plain.tty; });
  ASSERT_NE(row, l->Rows.end()) << Json(*l).dump();
  EXPECT_EQ(row->PIDs, std::vector<int>{plain.pid});
  EXPECT_EQ(row->Cwd, dir);
  EXPECT_EQ(row->Argv, "sh -i");

  // With false nothing is signalled: the state says what would happen and the shell lives on.
  auto dry = Clean(os, {plain.tty}, false);
  ASSERT_TRUE(dry);
  EXPECT_EQ(dry->TTYs.at(0).State, "would-clean");
  EXPECT_TRUE(os.Alive(plain.pid));

  // An interactive shell ignores SIGTERM, so the deaf one outlives both signals.
  auto r = Clean(os, {plain.tty, deaf.tty}, true);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->TTYs.size(), 2u) << Json(*r).dump();
  EXPECT_EQ(r->TTYs[0].State, "cleaned") << Json(*r).dump();
  EXPECT_EQ(r->TTYs[1].State, "left") << Json(*r).dump();
  // The deaf shell is reported by pid, and only the other terminal counts as freed.
  EXPECT_EQ(r->TTYs[1].Left, std::vector<int>{deaf.pid});
  EXPECT_EQ(r->Freed, 1);
  EXPECT_FALSE(os.Alive(plain.pid));
  EXPECT_TRUE(os.Alive(deaf.pid));

  // With the master seen again, nothing on it is a ghost any more.
  os.hidden.clear();
  auto again = Clean(os, {deaf.tty}, true);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->TTYs.at(0).State, "not-a-ghost");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kelm::ghost
