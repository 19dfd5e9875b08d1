/*
 * Tests judging, cleaning and caching on hand-made records, so no real process is looked at or
 * signalled. The builders proc and machine place everything around one fixed time, which makes
 * ages and JSON exact. FakeOS keeps the look's records, the answers of Again and the set of living
 * pids apart, so a test can change the world between the look and the first signal. The cleaning
 * cases compare the whole result as JSON and the exact order of signals sent. The cache test uses
 * real threads and sleeps to let them finish.
 */
#include "kelm/ghost/ghost.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kelm::ghost {
namespace {

using namespace std::chrono_literals;

// Must differ from 0, which the case of another user's shell passes as the owner.
constexpr int kMe = 1000;
const Clock::time_point kT0 = Clock::time_point(std::chrono::seconds(1'700'000'000));

Proc proc(int pid, int ppid, int tty, std::string args, int startOffset = 0, bool idle = true, int uid = kMe) {
  Proc p;
  p.PID = pid;
  p.PPID = ppid;
  p.UID = uid;
  p.TTY = tty;
  p.Started = kT0 + std::chrono::seconds(startOffset);
  p.Idle = idle;
  p.Args = std::move(args);
  return p;
}

// Find refuses to judge processes on ptys when no master is seen, so the default supplies one at
// index 99, away from the ttys the other cases use.
Machine machine(std::vector<Proc> procs, std::set<int> masters = {99}) {
  Machine m;
  m.Procs = std::move(procs);
  m.Masters = std::move(masters);
  m.UID = kMe;
  m.Name = [](int i) { return "pts/" + std::to_string(i); };
  // With the look 100 s after kT0, a process started at offset 1 is 99 s old.
  m.At = kT0 + 100s;
  return m;
}

TEST(Ghost, InteractiveShell) {
  struct Case {
    const char* line;
    bool want;
  } cases[] = {
      {"-zsh", true},
      {"/bin/bash", true},
      {"bash --norc", true},
      {"-bash --rcfile x", true},
      {"bash script.sh", true},
      {"/usr/bin/fish -l", true},
      {"bash -c ls", false},
      {"sh -lc x", false},
      {"bash -ic x", false},
      {"python3", false},
      {"vim notes", false},
      {"", false},
      {"gitstatusd-linux-x86_64", false},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::interactiveShell(c.line), c.want) << c.line;
  // The full path shows that only its last element is matched, and by prefix, so the platform
  // suffix does not matter.
  EXPECT_TRUE(internal::helper("/home/u/.cache/gitstatus/gitstatusd-linux-x86_64 -G v1"));
  EXPECT_FALSE(internal::helper("zsh"));
}

// A tty with a held master counts neither as a row nor as skipped. The case with a parent on
// another pty skips two: pts/4 because tmux is no shell, and pts/3 because parent 5 is not on it.
TEST(Ghost, FindJudgesEachPty) {
  struct Case {
    const char* what;
    std::vector<Proc> procs;
    int64_t rows, skipped;
  } cases[] = {
      {"an orphaned idle shell", {proc(10, 1, 3, "-zsh")}, 1, 0},
      {"a shell with its helper", {proc(10, 1, 3, "-zsh"), proc(11, 10, 3, "gitstatusd-linux -s")}, 1, 0},
      {"a shell with a child shell", {proc(10, 1, 3, "bash"), proc(11, 10, 3, "bash")}, 1, 0},
      {"started with -c", {proc(10, 1, 3, "bash -c 'make'")}, 0, 1},
      {"with an editor", {proc(10, 1, 3, "-zsh"), proc(11, 10, 3, "vim x")}, 0, 1},
      {"only a helper", {proc(11, 1, 3, "gitstatusd")}, 0, 1},
      {"parent on another pty", {proc(5, 1, 4, "tmux"), proc(10, 5, 3, "-zsh")}, 0, 2},
      {"another user's", {proc(10, 1, 3, "-zsh", 0, true, 0)}, 0, 1},
      {"running", {proc(10, 1, 3, "-zsh", 0, false)}, 0, 1},
      {"master held", {proc(10, 1, 99, "-zsh")}, 0, 0},
      {"no tty", {proc(10, 1, -1, "-zsh")}, 0, 0},
  };
  for (const auto& c : cases) {
    auto l = Find(machine(c.procs));
    ASSERT_TRUE(l) << c.what << ": " << l.error().message();
    EXPECT_EQ(l->Ptys, c.rows) << c.what;
    EXPECT_EQ(int64_t(l->Rows.size()), c.rows) << c.what;
    EXPECT_EQ(l->Skipped, c.skipped) << c.what;
  }
}

TEST(Ghost, FindRowsAndOrder) {
  // The input is out of order on purpose of both sorts: pts/7 started first but comes last, and
  // its helper, pid 12, stands before its shell, pid 10.
  auto l = Find(machine({proc(30, 1, 2, "-zsh", 5), proc(20, 1, 10, "-bash", 5), proc(12, 10, 7, "gitstatusd", 9),
                         proc(10, 1, 7, "/bin/zsh -l", 1)}));
  ASSERT_TRUE(l);
  ASSERT_EQ(l->Rows.size(), 3u);
  EXPECT_EQ(l->Rows[0].TTY, "pts/7");
  EXPECT_EQ(l->Rows[1].TTY, "pts/10");  // same second as pts/2: byte order of the names
  EXPECT_EQ(l->Rows[2].TTY, "pts/2");
  // Two processes on pts/7, the helper included, and one each on pts/10 and pts/2.
  EXPECT_EQ(l->Shells, 4);
  EXPECT_EQ(l->ScannedAt, 1'700'000'100'000);
  Json j = *l;
  // There is no cwd key because Find leaves the folder empty and to_json omits an empty one.
  EXPECT_EQ(j["ttys"][0].dump(),
            R"({"tty":"pts/7","procs":2,"startedAt":1700000001000,"ageSec":99,"argv":"/bin/zsh -l","pids":[10,12]})");
  // The fields kept for cleaning must not leak into the JSON.
  EXPECT_EQ(j.dump().find("index"), std::string::npos);

  auto none = Find(machine({proc(10, 1, 3, "-zsh")}, {}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no pty master could be seen; nothing is called a ghost");
  // With nobody on a pty, the lack of masters is no error and the list is merely empty.
  auto empty = Find(machine({}, {}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(Json(*empty).dump(), R"({"scannedAt":1700000100000,"ttys":[],"shells":0,"ptys":0,"skipped":0})");
}

// A machine of plain records: what each process does with each signal, and
// every signal sent.
class FakeOS : public OS {
 public:
  struct Behaviour {
    bool diesOnHup = true;
    bool diesOnTerm = true;
  };
  Machine m;
  std::map<int, Behaviour> how;
  std::set<int> alive;
  std::map<int, Proc> fresh;  // what Again answers; the look's records unless changed
  std::vector<std::pair<int, bool>> sent;
  int sleeps = 0;
  std::optional<std::string> lookError;
  std::map<int, std::string> cwds;
  // Atomic because the cache's refresh thread raises it while the test thread may read it.
  std::atomic<int> looks{0};

  // Adds to alive and fresh without clearing them, so a second call would keep the pids of the
  // first.
  void set(Machine mm) {
    m = std::move(mm);
    for (const auto& p : m.Procs) {
      alive.insert(p.PID);
      fresh[p.PID] = p;
    }
  }
  // A pid needs both a place in alive and a record; erasing it from alive is enough to make it
  // vanish here.
  std::map<int, Proc> Again(const std::vector<int>& pids) override {
    std::map<int, Proc> out;
    for (int p : pids)
      if (alive.contains(p) && fresh.contains(p)) out[p] = fresh[p];
    return out;
  }
  bool Alive(int pid) override { return alive.contains(pid); }
  kelm::Result<Machine> Look() override {
    ++looks;
    if (lookError) return fail(*lookError);
    return m;
  }
  kelm::Result<> Signal(int pid, bool hangup) override {
    sent.emplace_back(pid, hangup);
    // Indexing how creates the default behaviour for a pid no test mentioned, so such a process
    // ends on the first hang-up.
    if (hangup ? how[pid].diesOnHup : how[pid].diesOnTerm) alive.erase(pid);
    return {};
  }
  // Counting instead of sleeping lets the survivor cases run through all wait steps without taking
  // real time.
  void Sleep(std::chrono::milliseconds) override { ++sleeps; }
  std::optional<std::map<int, std::string>> Cwds(const std::vector<int>&) override { return cwds; }
};

TEST(Ghost, ScanTakesTheOldestUsefulFolder) {
  FakeOS os;
  os.set(machine({proc(10, 1, 3, "-zsh", 0), proc(11, 10, 3, "zsh", 1), proc(20, 1, 4, "-zsh")}));
  // Pid 10 is the older one on pts/3, but its "/" gives way to the folder of pid 11.
  os.cwds = {{10, "/"}, {11, "/home/u/src"}, {20, "/home/u"}};
  auto l = Scan(os);
  ASSERT_TRUE(l);
  ASSERT_EQ(l->Rows.size(), 2u);
  EXPECT_EQ(l->Rows[0].Cwd, "/home/u/src");
  EXPECT_EQ(l->Rows[1].Cwd, "/home/u");
  os.lookError = "open /proc: permission denied";
  EXPECT_EQ(Scan(os).error().message(), "open /proc: permission denied");
}

TEST(Ghost, Clean) {
  // Pid 30 runs with -c, so pts/5 is on the machine but is not a ghost. A fresh machine is built
  // for each case.
  auto ghosts = [] {
    return machine({proc(10, 1, 3, "-zsh"), proc(20, 1, 4, "-bash"), proc(21, 20, 4, "bash"),
                    proc(30, 1, 5, "bash -c 'sleep 1000'")});
  };
  struct Case {
    const char* what;
    std::vector<std::string> names;
    bool really;
    std::function<void(FakeOS&)> tweak;
    std::string want;  // the result's JSON
    // Each pair is a pid and whether it was a hang-up: {21, true} is SIGHUP and {21, false} is
    // SIGTERM.
    std::vector<std::pair<int, bool>> sent;
  } cases[] = {
      {"dry run",
       {"pts/3", "pts/4", "pts/3", "pts/5", "pts/9"},
       false,
       nullptr,
       R"({"dryRun":true,"ttys":[{"tty":"pts/3","state":"would-clean","pids":[10]},)"
       R"({"tty":"pts/4","state":"would-clean","pids":[20,21]},{"tty":"pts/5","state":"not-a-ghost"},)"
       R"({"tty":"pts/9","state":"not-a-ghost"}],"freed":2})",
       {}},
      {"hang-up is enough",
       {"pts/5", "pts/3"},
       true,
       nullptr,
       R"({"dryRun":false,"ttys":[{"tty":"pts/5","state":"not-a-ghost"},{"tty":"pts/3","state":"cleaned","pids":[10]}],"freed":1})",
       {{10, true}}},
      {"terminate after a second",
       {"pts/4"},
       true,
       [](FakeOS& os) { os.how[21].diesOnHup = false; },
       R"({"dryRun":false,"ttys":[{"tty":"pts/4","state":"cleaned","pids":[20,21]}],"freed":1})",
       {{20, true}, {21, true}, {21, false}}},
      {"a survivor is left, never killed",
       {"pts/3"},
       true,
       [](FakeOS& os) {
         // Ignoring both signals leads through both rounds and ends in the state "left".
         os.how[10] = {false, false};
       },
       R"({"dryRun":false,"ttys":[{"tty":"pts/3","state":"left","pids":[10],"left":[10]}],"freed":0})",
       {{10, true}, {10, false}}},
      {"a pid reused since the look",
       {"pts/4", "pts/3"},
       true,
       [](FakeOS& os) { os.fresh[21].Started += 7s; },
       R"({"dryRun":false,"ttys":[{"tty":"pts/4","state":"changed","pids":[20,21]},)"
       R"({"tty":"pts/3","state":"cleaned","pids":[10]}],"freed":1})",
       {{10, true}}},
      {"a process gone since the look",
       {"pts/3"},
       true,
       [](FakeOS& os) { os.alive.erase(10); },
       R"({"dryRun":false,"ttys":[{"tty":"pts/3","state":"changed","pids":[10]}],"freed":0})",
       {}},
      {"a shell that started a program since",
       {"pts/3"},
       true,
       [](FakeOS& os) { os.fresh[10].Idle = false; },
       R"({"dryRun":false,"ttys":[{"tty":"pts/3","state":"changed","pids":[10]}],"freed":0})",
       {}},
  };
  for (const auto& c : cases) {
    FakeOS os;
    os.set(ghosts());
    // Runs after set, so Look still returns the old records while Again and Alive show the change.
    // That is how a case alters a process between judging and signalling.
    if (c.tweak) c.tweak(os);
    auto r = Clean(os, c.names, c.really);
    ASSERT_TRUE(r) << c.what << ": " << r.error().message();
    EXPECT_EQ(Json(*r).dump(), c.want) << c.what;
    EXPECT_EQ(os.sent, c.sent) << c.what;
  }

  // The waits: ten steps of 100 ms at most per signal round.
  FakeOS os;
  os.set(ghosts());
  os.how[10] = {false, false};
  ASSERT_TRUE(Clean(os, {"pts/3"}, true));
  // Ten steps after SIGHUP and ten after SIGTERM, since pid 10 outlives both.
  EXPECT_EQ(os.sleeps, 20);

  os.lookError = "pid 7 holds a pty master this kernel does not name (no tty-index)";
  // The cleaning just above sent two signals; they are cleared so that the last check sees only
  // the failed run.
  os.sent.clear();
  auto bad = Clean(os, {"pts/3"}, true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), *os.lookError);
  EXPECT_TRUE(os.sent.empty());
}

TEST(Ghost, CacheCountsAndRefreshes) {
  auto os = std::make_shared<FakeOS>();
  os->set(machine({proc(10, 1, 3, "-zsh"), proc(11, 10, 3, "zsh"), proc(20, 1, 4, "-zsh")}));
  auto cache = Cache::New(os, std::chrono::minutes(5));
  // Count holds the lock from starting the thread until it returns, so this first answer cannot
  // contain the refresh's result, however quick the thread is.
  auto first = cache->Count();
  EXPECT_FALSE(first.ok);
  EXPECT_EQ(first.ptys, 0);
  // Polls for up to about 15 s, so a slow machine does not fail the test. The polls start no
  // second refresh while the first is running or its result is fresh.
  for (int i = 0; i < 1500 && !cache->Count().ok; ++i) std::this_thread::sleep_for(10ms);
  auto c = cache->Count();
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(c.ptys, 2);
  EXPECT_EQ(c.shells, 3);
  EXPECT_EQ(c.at, 1'700'000'100'000);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(os->looks.load(), 1) << "a count within the period starts no refresh";

  List l;
  l.Ptys = 7;
  l.Shells = 9;
  l.ScannedAt = 42;
  cache->Put(l);
  c = cache->Count();
  EXPECT_EQ(c.ptys, 7);
  EXPECT_EQ(c.at, 42);

  // A failed refresh keeps what was there.
  auto often = Cache::New(os, 0ms);
  // Put comes first so that the failing refresh has counts to keep. With a period of 0 ms a
  // refresh is due at each Count unless one is running.
  often->Put(l);
  os->lookError = "no /proc";
  often->Count();
  std::this_thread::sleep_for(100ms);
  c = often->Count();
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(c.ptys, 7);
  std::this_thread::sleep_for(100ms);  // the refresh started last ends before os goes
}

}  // namespace
}  // namespace kelm::ghost
