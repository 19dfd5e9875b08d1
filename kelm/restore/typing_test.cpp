#include "kelm/restore/typing.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "kelm/testkit/tmux.hpp"

namespace {

using namespace kelm;
using namespace kelm::restore;
using kelm::testkit::eventually;
using TypingTestClock = std::chrono::steady_clock;
using kelm::ManualClock;

// A pseudo-terminal whose modes the test sets.
struct Pty {
  int master = -1, slave = -1;
  std::string path;
  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    path = ::ptsname(master);
    slave = ::open(path.c_str(), O_RDWR | O_NOCTTY);
  }
  ~Pty() {
    if (slave >= 0) ::close(slave);
    if (master >= 0) ::close(master);
  }
  void modes(bool canonical, bool echo) {
    termios t{};
    ASSERT_EQ(::tcgetattr(slave, &t), 0);
    t.c_lflag = canonical ? (t.c_lflag | ICANON) : (t.c_lflag & ~tcflag_t(ICANON));
    t.c_lflag = echo ? (t.c_lflag | ECHO) : (t.c_lflag & ~tcflag_t(ECHO));
    ASSERT_EQ(::tcsetattr(slave, TCSANOW, &t), 0);
  }
};

TEST(Typing, TtyEditingReadsTheModes) {
  Pty pty;
  ASSERT_GE(pty.slave, 0);
  struct Case {
    bool canonical, echo, editing;
  } cases[] = {{true, true, false}, {false, false, true}, {false, true, false}, {true, false, false}};
  for (const auto& c : cases) {
    pty.modes(c.canonical, c.echo);
    TtyMode m = ttyEditing(pty.path);
    EXPECT_TRUE(m.known);
    EXPECT_EQ(m.editing, c.editing) << c.canonical << c.echo;
  }
  std::string file = ::testing::TempDir() + "/kelm-not-a-tty";
  std::ofstream(file) << "x";
  for (const std::string& path : {std::string(), std::string("/no/such/tty"), file}) {
    TtyMode m = ttyEditing(path);
    EXPECT_FALSE(m.known) << path;
    EXPECT_FALSE(m.editing) << path;
  }
  ::unlink(file.c_str());
}

class TypingLive : public testkit::TmuxServer {
 protected:
  std::string screen(const std::string& pane) { return raw({"capture-pane", "-p", "-t", pane}).value_or(""); }
  std::string paneOf(const std::string& session) { return value("=" + session + ":", "#{pane_id}"); }
};

TEST_F(TypingLive, ReadyPanesFirstTheRestAtTheLimit) {
  // Raw at once; raw once told; cooked for good. The limit counts on a
  // clock moved by hand.
  std::string go = dir + "/go";
  newSession("now", {"sh", "-c", "stty -icanon -echo; exec cat"});
  newSession("soon", {"sh", "-c", "while [ ! -e '" + go + "' ]; do sleep 0.02; done; stty -icanon -echo; exec cat"});
  newSession("never", {"sh", "-c", "exec cat"});
  std::string now = paneOf("now"), soon = paneOf("soon"), never = paneOf("never");
  // The first pass finds the raw pane raw only once its shell has run stty,
  // which a busy machine can hold back past the pass.
  std::string nowTty = value(now, "#{pane_tty}");
  ASSERT_TRUE(eventually([&] { return ttyEditing(nowTty).editing; })) << "the pane never went raw";
  Exec run(tmux->Command(), {"-L", socket});
  std::vector<Typed> lines{{now, "-x one", true}, {soon, "-y two", false}, {never, "three", true}};

  ManualClock clock;
  std::atomic<bool> done = false;
  std::jthread typing([&] {
    internal::typeWhenReadyWithin(ctx, run, lines, std::chrono::seconds(3), clock);
    done = true;
  });
  auto shows = [&](const std::string& pane, const std::string& text) {
    return screen(pane).find(text) != std::string::npos;
  };
  // Moves the clock on by d in polls of the typing, each given a moment.
  auto move = [&](std::chrono::milliseconds d) {
    for (auto left = d; left > std::chrono::milliseconds(0); left -= std::chrono::milliseconds(100)) {
      clock.advance(std::min(left, std::chrono::milliseconds(100)));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  EXPECT_TRUE(eventually([&] { return shows(now, "-x one\n"); })) << "typed in the first pass, Enter pressed";
  move(std::chrono::milliseconds(1000));
  EXPECT_FALSE(shows(soon, "-y two")) << "not before it was ready";
  std::ofstream(go) << "";
  std::string soonTty = value(soon, "#{pane_tty}");
  EXPECT_TRUE(eventually([&] { return ttyEditing(soonTty).editing; }));
  clock.advance(std::chrono::milliseconds(100));  // the next poll finds it ready
  EXPECT_TRUE(eventually([&] { return shows(soon, "-y two"); })) << screen(soon);
  EXPECT_EQ(value(soon, "#{cursor_y}"), "0") << "no Enter when not asked";
  move(std::chrono::milliseconds(1800));  // 2.9 s in all
  EXPECT_FALSE(shows(never, "three")) << "a cooked pane waits for the limit";
  move(std::chrono::milliseconds(200));
  EXPECT_TRUE(eventually([&] { return shows(never, "three"); })) << "typed anyway at the limit: " << screen(never);
  typing.join();
  EXPECT_TRUE(done);
}

TEST_F(TypingLive, TextReachesThePaneAsGiven) {
  // A final ";" ends a tmux command unless escaped, and a backslash before
  // it is tmux's escape: none of it may change what is typed.
  newSession("raw", {"sh", "-c", "stty -icanon -echo; exec cat"});
  std::string pane = paneOf("raw");
  Exec run(tmux->Command(), {"-L", socket});
  const std::string texts[] = {"a\\;", "\\\\", "a\\", "x;", ";", "\\;"};
  std::string want;
  for (const auto& t : texts) {
    internal::typeWhenReadyWithin(ctx, run, {{pane, t, true}}, std::chrono::seconds(3));
    want += t + "\n";
    EXPECT_TRUE(eventually([&] { return screen(pane).starts_with(want); })) << t << ":\n" << screen(pane);
  }
}

TEST_F(TypingLive, AnEndedContextEndsTheWait) {
  newSession("never", {"sh", "-c", "exec cat"});
  Exec run(tmux->Command(), {"-L", socket});
  std::stop_source stop;
  mux::Ctx ended(stop.get_token());
  auto start = TypingTestClock::now();
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
  });
  TypeWhenReady(ended, run, paneOf("never"), "late");
  // Well inside the typing limit (15 s), however loaded the machine.
  EXPECT_LT(TypingTestClock::now() - start, std::chrono::seconds(10));
  typeWhenReady(ctx, run, {});
}

}  // namespace
