/*
 * Tests the saved mode, the keeper and the systemd-inhibit hold, each without needing a system
 * bus. The keeper runs on Counting, a hold that starts no process and counts its starts and
 * releases. The Inhibit tests put a shell script named systemd-inhibit first on PATH, so the real
 * process handling runs against a known behaviour.
 */
#include "kelm/awake/awake.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "kelm/base/files.hpp"
#include "kelm/base/format.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/testkit/testkit.hpp"

namespace kelm::awake {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// mkdtemp writes the chosen name over the X's in the string's own buffer, so t holds the result.
// Failure gives an empty string.
std::string tempDir() {
  std::string t = (fs::temp_directory_path() / "kelm-awake-XXXXXX").string();
  return ::mkdtemp(t.data()) ? t : "";
}

TEST(Awake, LoadAndSave) {
  // The subdirectory does not exist yet, so Load meets a missing file and Save has to create the
  // directory itself.
  std::string home = tempDir() + "/home";
  EXPECT_EQ(Load(home), "off");
  ASSERT_TRUE(Save(home, "agents"));
  EXPECT_EQ(*read_file(home + "/awake.json"), "{\n  \"mode\": \"agents\"\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat((home + "/awake.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(home.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(Load(home), "agents");

  auto bad = Save(home, "al\"ways");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "no such mode: \"al\\\"ways\"");
  EXPECT_EQ(Load(home), "agents");

  // Each text fails a different check in Load: an unknown mode, no JSON, a mode that is not a
  // string, and JSON that is not an object.
  for (const char* text : {"{\"mode\": \"always\"}", "not json", "{\"mode\": 3}", "[]"}) {
    std::ofstream(home + "/awake.json") << text;
    EXPECT_EQ(Load(home), "off") << text;
  }
  fs::remove_all(fs::path(home).parent_path());
}

// A hold that counts what happens to it.
struct Counting {
  int holds = 0, releases = 0;
  bool works = true;
  bool dead = false;  // the hold in place ended by itself
  // The functions point back at this object, so it must outlive the Keeper, whose destructor may
  // still call release. The tests declare it first for that reason.
  Hold hold() {
    return [this]() -> Result<Held> {
      ++holds;
      if (!works) return fail("no systemd-inhibit on this machine");
      dead = false;
      return Held{[this] { ++releases; }, [this] { return dead; }};
    };
  }
};

TEST(Awake, KeeperHoldsOnce) {
  Counting c;
  std::vector<std::string> logged;
  Keeper k(c.hold(), [&](std::string_view l) { logged.emplace_back(l); });
  k.Want(true);
  k.Want(true);
  EXPECT_EQ(c.holds, 1);
  EXPECT_TRUE(k.Holding());
  EXPECT_TRUE(k.Possible());
  EXPECT_EQ(c.holds, 1) << "possible while holding takes no second hold";
  k.Want(false);
  // Nothing is held any more, so this adds no second release.
  k.Want(false);
  EXPECT_EQ(c.releases, 1);
  EXPECT_FALSE(k.Holding());

  // A hold whose process died is not counted, and the next wish renews it.
  k.Want(true);
  c.dead = true;
  EXPECT_FALSE(k.Holding());
  // Starts at two holds and one release. The dead hold is released, making two, and a new one is
  // started, making three.
  k.Want(true);
  EXPECT_EQ(c.holds, 3);
  EXPECT_EQ(c.releases, 2);
  EXPECT_TRUE(k.Holding());
  EXPECT_TRUE(logged.empty());
}

TEST(Awake, KeeperThatCannotHold) {
  Counting c;
  c.works = false;
  std::vector<std::string> logged;
  Keeper k(c.hold(), [&](std::string_view l) { logged.emplace_back(l); });
  for (int i = 0; i < 3; ++i) k.Want(true);
  EXPECT_EQ(logged,
            std::vector<std::string>{"kelm: cannot keep this machine awake: no systemd-inhibit on this machine"});
  EXPECT_FALSE(k.Holding());
  // Each of the three wishes tried again, though one line was logged. The last failure also left a
  // fresh answer, so Possible needs no trial.
  int before = c.holds;
  EXPECT_FALSE(k.Possible());
  EXPECT_FALSE(k.Possible());
  EXPECT_EQ(c.holds, before) << "a known answer is not tried again at every question";

  Counting fresh;
  Keeper asks(fresh.hold(), nullptr);
  EXPECT_TRUE(asks.Possible());
  EXPECT_EQ(fresh.holds, 1);
  EXPECT_EQ(fresh.releases, 1) << "a trial hold is released at once";
  EXPECT_TRUE(asks.Possible());
  EXPECT_EQ(fresh.holds, 1);
  // No elapsed time is less than zero, so each question now takes a new trial.
  asks.recheck = 0ms;
  EXPECT_TRUE(asks.Possible());
  EXPECT_EQ(fresh.holds, 2);

  Keeper none(nullptr, nullptr);
  none.Want(true);
  EXPECT_FALSE(none.Holding());
  EXPECT_FALSE(none.Possible());
}

// systemd-inhibit stand-ins on PATH: one that takes the hold (runs its
// command as a child and records its arguments) and one that cannot reach a
// system bus.
class Inhibit : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tempDir();
    oldPath = std::getenv("PATH");
    ::setenv("PATH", (dir + ":" + oldPath).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath.c_str(), 1);
    // The newline shows that the pid was written in full; without it there is no number to rely
    // on.
    if (auto pid = read_file(dir + "/sleep.pid"); pid && pid->ends_with('\n')) ::kill(std::stoi(*pid), SIGKILL);
    fs::remove_all(dir);
  }
  void standIn(const std::string& body) {
    std::ofstream(dir + "/systemd-inhibit") << "#!/bin/sh\n" << body;
    fs::permissions(dir + "/systemd-inhibit", fs::perms::owner_all);
  }
  std::string dir, oldPath;
};

TEST_F(Inhibit, HoldsWhileTheInhibitorLives) {
  // Built-ins only before the command: any other child would look like it.
  standIn("d=${0%/*}\nprintf '%s\\n' \"$@\" > \"$d/args\"\nshift 4\n\"$@\" &\necho $! > \"$d/sleep.pid\"\nwait\n");
  // The script drops the four options, runs the rest in the background and waits, so the shell
  // stays alive as the parent that hasChild looks under.
  auto h = defaultHold();
  ASSERT_TRUE(h) << h.error().message();
  std::string sleepPath = look_path("sleep").value_or("?");
  // The arguments are written before the command starts, so the file is complete once defaultHold
  // has seen the child.
  EXPECT_EQ(*read_file(dir + "/args"),
            "--what=idle:sleep\n--mode=block\n--who=kelm\n--why=an agent is working\n" + sleepPath + "\n31536000\n");
  EXPECT_FALSE(h->ended());
  // The stand-in's child outlives it; the test ends it once it is named.
  EXPECT_TRUE(testkit::eventually([&] { return read_file(dir + "/sleep.pid").value_or("").ends_with('\n'); }));
  h->release();
  // True at once, because release returns only after the process has been reaped.
  EXPECT_TRUE(h->ended());
}

TEST_F(Inhibit, AnInhibitorWithoutABusIsNoHold) {
  // The message goes to stderr, so finding it in the error shows that the pipe carries stderr as
  // well.
  standIn("echo 'Failed to connect to bus: No such file or directory' >&2\nexit 1\n");
  auto h = defaultHold();
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "systemd-inhibit: Failed to connect to bus: No such file or directory");

  std::vector<std::string> logged;
  Keeper k(defaultHold, [&](std::string_view l) { logged.emplace_back(l); });
  k.Want(true);
  EXPECT_FALSE(k.Holding());
  // Answered from the failure that Want has just recorded, so the script is not run again.
  EXPECT_FALSE(k.Possible());
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(
      logged[0],
      "kelm: cannot keep this machine awake: systemd-inhibit: Failed to connect to bus: No such file or directory");
}

TEST_F(Inhibit, AnInhibitorThatNeverStartsItsCommand) {
  // exec puts sleep in the shell's place, so the process lives on but has no child and the hold is
  // not confirmed.
  standIn("exec sleep 30\n");
  auto t0 = std::chrono::steady_clock::now();
  auto h = internal::inhibit(300ms);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "systemd-inhibit did not take the hold within 300ms");
  // Far below the 30 seconds of the sleep, so the process was killed and not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST_F(Inhibit, NoInhibitorOnThisMachine) {
  ::setenv("PATH", dir.c_str(), 1);
  auto h = defaultHold();
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "no systemd-inhibit on this machine");
  // Now the inhibitor is found but sleep is not. That is noticed before anything is started, so
  // the script does not run.
  standIn("exit 0\n");
  h = defaultHold();
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "no sleep on this machine");
}

}  // namespace
}  // namespace kelm::awake
