// The mail loop on a private tmux server: turn-end notices, typing when the
// recipient is idle, pointers, unconfirmed lines, the pull of remote workers
// and the mail lock.

#include <condition_variable>

#include <gtest/gtest.h>

#include "kelm/base/subprocess.hpp"
#include "kelm/testkit/orch_mail.hpp"
#include "kelm/orch/stops.hpp"

using namespace kelm;
using namespace kelm::orch;
using orch::testing::eventsOf;

namespace {

const std::string kMailRun = "r-00000001";

// Each test starts with a coordinator pane and calls MailTick by hand, so neither the mail lock
// nor the two-second wait of RunMail plays a part.
class MailLoop : public orch::testing::MailWorld {
 protected:
  void SetUp() override {
    MailWorld::SetUp();
    coord = pane({{"@kelm-run", kMailRun}, {"@kelm-role", "coordinator"}});
  }
  // The parent option makes the coordinator the recipient of the worker's events. The default cat
  // keeps the pane open.
  std::string worker(const std::string& name, const std::string& command = "cat") {
    return pane({{"@kelm-run", kMailRun}, {"@kelm-role", "worker"}, {"@kelm-parent", coord}, {"@kelm-name", name}},
                command);
  }
  // Polls, because typed text reaches the tmux screen some time after the call that sent it.
  bool shows(const std::string& p, const std::string& text) {
    return testkit::eventually([&] { return screen(p).find(text) != std::string::npos; });
  }
  std::string coord;
};

}  // namespace

TEST_F(MailLoop, ATurnEndIsTypedOnceTheCoordinatorIsIdle) {
  std::string alice = worker("alice");
  setState(alice, "done", Now() - 4000);
  // A working coordinator makes carry return before it types, though the notice itself is still
  // logged.
  setState(coord, "working", Now());
  AdoptOptions o = options();
  o.LastTurn = [](const std::string&) {
    TurnEnd t;
    t.Known = true;
    t.Answer = "all done";
    return t;
  };
  build(o);

  adopter->MailTick(ctx);
  auto idle = eventsOf(kMailRun, "idle");
  ASSERT_EQ(idle.size(), 1u);
  EXPECT_EQ(idle[0].from, alice);
  EXPECT_EQ(idle[0].fromName, "alice");
  EXPECT_EQ(idle[0].up, std::vector<std::string>{coord});
  EXPECT_EQ(idle[0].to, coord);
  EXPECT_EQ(idle[0].toName, "coordinator");
  EXPECT_EQ(idle[0].stopReason, "end_turn");
  adopter->MailTick(ctx);
  EXPECT_EQ(typings(coord), 0) << "nothing is typed while the coordinator works";
  EXPECT_EQ(eventsOf(kMailRun, "idle").size(), 1u) << "a turn end is judged once";

  // Waiting in kelm worker wait holds the line too.
  setState(coord, "idle", Now());
  // The state is idle by now, so only the waiting mark holds the line back; unmark lifts it.
  auto unmark = Waiting(coord);
  adopter->MailTick(ctx);
  EXPECT_EQ(typings(coord), 0);
  unmark();

  adopter->MailTick(ctx);
  std::string line = "[kelm] worker alice (" + alice + ") ended its turn without kelm worker done -- kelm worker read " + alice;
  EXPECT_TRUE(shows(coord, line)) << screen(coord);
  auto delivered = eventsOf(kMailRun, "delivered");
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].ref, idle[0].id);
  EXPECT_EQ(delivered[0].to, coord);
  EXPECT_EQ(delivered[0].text, line);
  // The "delivered" event now names the notice, so this tick finds it handled and types nothing
  // more.
  adopter->MailTick(ctx);
  EXPECT_EQ(typings(coord), 1);
}

TEST_F(MailLoop, ALimitOnTheScreen) {
  // The apostrophe is written as \047 because the shell text stands in single quotes; exec cat
  // then keeps the pane and its text in place.
  std::string alice =
      worker("alice", "printf '\\342\\217\\272 You\\047ve hit your limit \\302\\267 resets 3pm (Europe/Berlin)\\n'; exec cat");
  // The text must be on the screen before the tick, which is to find the limit there.
  ASSERT_TRUE(shows(alice, "resets 3pm")) << screen(alice) << "|" << failure;
  setState(alice, "done", Now() - 4000);
  setState(coord, "idle", Now() - 4000);
  AdoptOptions o = options();
  // An empty turn end gives no reason for the stop, so the screen has to supply it.
  o.LastTurn = [](const std::string&) { return TurnEnd{}; };
  build(o);
  adopter->MailTick(ctx);

  auto idle = eventsOf(kMailRun, "idle");
  ASSERT_EQ(idle.size(), 1u);
  EXPECT_EQ(idle[0].stopReason, "_limit");
  const std::string why = "You've hit your limit \u00B7 resets 3pm (Europe/Berlin)";
  EXPECT_EQ(idle[0].why, why);
  // The next 15:00 in Berlin.
  ZonedTime now = zonedNow();
  auto t = localIn(now.ms, "Europe/Berlin");
  int64_t want = *momentOf(LocalTime{t->year, t->month, t->day, 15, 0, 0}, "Europe/Berlin");
  // For an event at 16:00 in Berlin, 15:00 of the same day has passed and the reset falls on the
  // next day; at 14:00 it is the same day.
  if (want <= idle[0].ts) want = *momentOf(LocalTime{t->year, t->month, t->day + 1, 15, 0, 0}, "Europe/Berlin");
  EXPECT_EQ(idle[0].resetsAt, want);
  auto delivered = eventsOf(kMailRun, "delivered");
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].text, "[kelm] worker alice (" + alice + ") stopped at its usage limit: \"" + why +
                                   "\" -- nothing to read; it takes work again after " + ResetsLine(want, now));
}

TEST_F(MailLoop, PointersAndUnconfirmedLines) {
  std::string alice = worker("alice");
  setState(alice, "idle", Now() - 4000);
  setState(coord, "idle", Now() - 4000);
  // Typing now succeeds without confirmation, which sends carry down its pending path.
  confirm = false;
  build(options());
  // The two events take different ways: the send is owed to alice and earns a pointer from point,
  // while the "done" goes to the coordinator as a line from carry.
  Event s = orch::testing::owedSend(kMailRun, coord, alice, "fix the parser");
  ASSERT_TRUE(AppendEvent(s));
  Event done;
  done.run = kMailRun;
  done.kind = "done";
  done.from = alice;
  done.fromName = "alice";
  done.up = {coord};
  done.to = coord;
  ASSERT_TRUE(AppendEvent(done));

  adopter->MailTick(ctx);
  EXPECT_TRUE(shows(alice, "[kelm] 1 message for you -- kelm worker inbox")) << screen(alice);
  EXPECT_EQ(eventsOf(kMailRun, "pointed").size(), 1u);
  EXPECT_EQ(typings(coord), 1);
  adopter->MailTick(ctx);
  EXPECT_EQ(typings(alice), 1) << "one pointer until the agent submits a prompt";
  EXPECT_EQ(typings(coord), 1) << "retyped only after 10 s or a change of state";

  // A state time later than the last try lifts the 10 s wait. As the state is still "idle", it
  // does not confirm the first typing, so the line is typed again.
  setState(coord, "idle", Now() + 1);
  adopter->MailTick(ctx);
  auto delivered = eventsOf(kMailRun, "delivered");
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].why, "unconfirmed");
  // The unconfirmed line is still owed, so the coordinator is pointed at it.
  EXPECT_TRUE(shows(coord, "[kelm] 1 message for you -- kelm worker inbox")) << screen(coord);
  // The line twice and the pointer once.
  EXPECT_EQ(typings(coord), 3);
  // This lifts the wait again, but the line is handled now and a second pointer would need a
  // submitted prompt.
  setState(coord, "idle", Now() + 2);
  adopter->MailTick(ctx);
  EXPECT_EQ(typings(coord), 3) << "no third typing of the line, and one pointer";
}

TEST_F(MailLoop, ThePullRunsBesideLocalMail) {
  // One machine answers with a report, the other never answers.
  std::mutex m;
  std::condition_variable cv;
  bool release = false, stuck = false;
  int64_t since = Now() - 5000;
  AdoptOptions o = options();
  o.Self = [] { return std::string("main-pc"); };
  o.Remote = [&](const mux::Ctx& c, const std::string& machine, const std::string&, const std::string& path,
                 const std::optional<Json>&) -> Result<RemoteAnswer> {
    if (machine == "slow") {
      std::unique_lock lk(m);
      stuck = true;
      cv.notify_all();
      cv.wait(lk, [&] { return release || c.done(); });
      return fail("could not connect");
    }
    // The percent sign of "%5" is itself escaped as %25, which gives %255 in the path.
    EXPECT_EQ(path, "/api/orch/workers/%255");
    Json r{{"id", "%5"}, {"name", "far"}, {"run", kMailRun}, {"state", "done"}, {"since", since}, {"sent", since - 1000},
           {"stopReason", "end_turn"}};
    return RemoteAnswer(200, r.dump());
  };
  build(o);
  orch::Run r;
  r.id = kMailRun;
  r.coordinator = coord;
  Worker far, slow;
  // The run knows the worker by machine and pane, "pc/%5", while the machine itself answers with
  // plain "%5".
  far.id = "pc/%5";
  far.machine = "pc";
  far.name = "far";
  slow.id = "slow/%6";
  slow.machine = "slow";
  r.workers = std::vector<Worker>{far, slow};
  ASSERT_TRUE(r.Save());
  setState(coord, "idle", Now() - 4000);

  adopter->MailTick(ctx);
  {
    std::unique_lock lk(m);
    // Once the slow machine has been asked, the report of the first must already be in the log:
    // the checks below do not wait for it.
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(60), [&] { return stuck; }));
  }
  auto idle = eventsOf(kMailRun, "idle");
  ASSERT_EQ(idle.size(), 1u);
  EXPECT_EQ(idle[0].from, "pc/%5");
  EXPECT_EQ(idle[0].machine, "pc");
  EXPECT_EQ(idle[0].to, coord);
  EXPECT_EQ(idle[0].since, since);

  // The pull is stuck on the slow machine; local mail goes on.
  adopter->MailTick(ctx);
  EXPECT_TRUE(shows(coord, "[kelm] worker far (pc/%5) ended its turn without kelm worker done")) << screen(coord);
  {
    std::lock_guard lk(m);
    // Set under the mutex, so the waiting thread cannot miss it between its check and its sleep.
    release = true;
  }
  cv.notify_all();
  // The pull uses the mutex and flags of this test by reference, so it has to end before they go
  // out of scope.
  adopter->waitPull();
  EXPECT_EQ(eventsOf(kMailRun, "idle").size(), 1u);
}

TEST(MailLock, OneHolderAndNoChildKeepsIt) {
  testkit::TempHome home;
  ASSERT_TRUE(mailLock());
  // The second call finds the descriptor already held and does not lock again.
  EXPECT_TRUE(mailLock());
  RunOptions o;
  // With -n the command fails at once instead of waiting. It opens the file itself, so it competes
  // for the lock as another process would.
  o.argv = {"flock", "-n", Dir() + "/mail.lock", "true"};
  o.timeout = std::chrono::seconds(30);
  auto other = kelm::run(o);
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->ok()) << "a second process does not get the lock";
  // Here ls lists its own descriptors: the lock file would show up if the child had inherited it.
  o.argv = {"ls", "-l", "/proc/self/fd/"};
  auto fds = kelm::run(o);
  ASSERT_TRUE(fds && fds->ok());
  EXPECT_EQ(fds->out.find("mail.lock"), std::string::npos) << fds->out;
}
