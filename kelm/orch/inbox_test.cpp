// What a pane is owed, acknowledgements, waiting marks, and the inbox and
// answer paths on a real loopback server over a private tmux server.

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "kelm/orch/inbox.hpp"
#include "kelm/testkit/orch_mail.hpp"
#include "kelm/orch/questions.hpp"
#include "kelm/testkit/served.hpp"

using namespace kelm;
using namespace kelm::orch;

namespace {

// All events share one run id, so they land in one log unless a test changes it.
Event inboxEv(std::string id, std::string kind, int64_t ts, std::string ref = "") {
  Event e;
  e.id = std::move(id);
  e.kind = std::move(kind);
  e.ts = ts;
  e.ref = std::move(ref);
  e.run = "r-00000001";
  return e;
}

Event send(std::string id, std::string to, bool isOwed, std::string machine = "") {
  Event e = inboxEv(std::move(id), "send", 1);
  e.to = std::move(to);
  e.owed = isOwed;
  e.machine = std::move(machine);
  return e;
}

}  // namespace

// Only e-a and e-typed stay owed. The others each drop out for one reason: e-d is delivered, one
// idle has no id, e-s1 is acked, e-s2 is not flagged as owed, e-s3 and e-s4 are for another
// machine, and "start" is no mail kind.
TEST(Inbox, OwedMarks) {
  Event typed = inboxEv("e-typed", "done", 1);
  std::vector<Event> log = {
      inboxEv("e-a", "ask", 1),      typed,
      inboxEv("e-d", "idle", 2),     inboxEv("", "idle", 2),
      send("e-s1", "%3", true), send("e-s2", "%3", false),
      send("e-s3", "%3", true, "pc"), send("e-s4", "pc/%3", true),
      inboxEv("e-x", "start", 3),
      inboxEv("p1", "pointed", 10, "e-a"), inboxEv("p2", "pointed", 30, "e-a"), inboxEv("p3", "pointed", 20, "e-a"),
      inboxEv("u", "delivered", 40, "e-typed"),
      inboxEv("d", "delivered", 40, "e-d"),
      inboxEv("k", "acked", 40, "e-s1"),
  };
  // Index 12 is the "delivered" event for e-typed. Adding or removing an event before it means
  // changing this number, or the wrong event gets the reason.
  log[12].why = "unconfirmed";
  auto mail = owed(log);
  ASSERT_EQ(mail.size(), 2u);
  EXPECT_EQ(mail[0].event.id, "e-a");
  EXPECT_EQ(mail[0].pointed, 3);
  // The highest time stands in the middle of the three points, so neither the first nor the last
  // one read would pass.
  EXPECT_EQ(mail[0].pointedAt, 30);
  EXPECT_EQ(mail[1].event.id, "e-typed");
  EXPECT_TRUE(mail[1].typed);
  Json j = ToJSON(mail[1]);
  // Never pointed at, yet the count is still written as 0, while the time is left out.
  EXPECT_EQ(j["pointed"], 0);
  EXPECT_FALSE(j.contains("pointedAt"));
  EXPECT_EQ(j["typed"], true);
}

TEST(Inbox, MergesRunsAndAcks) {
  testkit::TempHome home;
  // A failed ASSERT_TRUE returns from the lambda only; the test itself goes on and then fails on
  // the counts.
  auto write = [](Event e) { ASSERT_TRUE(AppendEvent(std::move(e))); };
  Event a = inboxEv("e-1", "done", 300), b = inboxEv("e-2", "done", 100), c = inboxEv("e-3", "done", 200);
  // The oldest mail sits in the second run, so reading the runs one after the other without
  // sorting by time could not give e-2, e-3, e-1.
  b.run = "r-00000002";
  a.to = b.to = c.to = "%1";
  write(a);
  write(b);
  write(c);
  // Uses the recipient as the owner, so this test needs no tmux listing.
  OwnerFn toOne = [](const Event& e) { return e.to; };
  auto mail = Inbox("%1", toOne);
  ASSERT_EQ(mail.size(), 3u);
  EXPECT_EQ(mail[0].event.id, "e-2");
  EXPECT_EQ(mail[2].event.id, "e-1");
  EXPECT_TRUE(Inbox("%2", toOne).empty());
  // Only e-2 is taken, in its own run's log; the two in the other run stay owed.
  EXPECT_EQ(Ack("%1", {mail[0]}), (std::vector<std::string>{"e-2"}));
  EXPECT_EQ(Inbox("%1", toOne).size(), 2u);
}

TEST(Inbox, WaitingMarks) {
  testkit::TempHome home;
  EXPECT_EQ(std::filesystem::path(waitingFile("%7")).filename(), "p7");
  EXPECT_EQ(std::filesystem::path(waitingFile("main-pc/%3")).filename(), "main-pc_p3");
  EXPECT_FALSE(IsWaiting("%7"));
  auto done = Waiting("%7");
  // The mark holds this test's own process id, which is alive.
  EXPECT_TRUE(IsWaiting("%7"));
  // The mask keeps just the permission bits, which must be read and write for the owner and
  // nothing for others.
  EXPECT_EQ((std::filesystem::status(waitingFile("%7")).permissions() & std::filesystem::perms::all),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  done();
  EXPECT_FALSE(IsWaiting("%7"));
  // Gives an id that was real but no longer names a process. The wait is needed because an ended
  // child keeps its id until it is collected, and _exit skips the exit handlers copied from the
  // test process.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  for (const std::string& bad : std::vector<std::string>{"0", "-4", "text", std::to_string(child)}) {
    // Opening the stream empties the file, so each round tests one text alone.
    std::ofstream(waitingFile("%7")) << bad;
    EXPECT_FALSE(IsWaiting("%7")) << bad;
  }
  // WaitMail gives up at its deadline and takes mail as soon as it is there.
  OwnerFn toOne = [](const Event& e) { return e.to; };
  // The deadline has passed by the time it is checked, so this returns after a single look.
  EXPECT_TRUE(WaitMail("%1", toOne, std::chrono::system_clock::now(), std::chrono::milliseconds(10)).empty());
  // Left without an id on purpose: owed skips events that have none, so finding this mail below
  // shows that AppendEvent gave it one.
  Event e = inboxEv("", "done", 0);
  e.to = "%1";
  ASSERT_TRUE(AppendEvent(e));
  // The mail is already in the log, so the first look finds it; the 30 seconds are only an upper
  // bound.
  EXPECT_EQ(WaitMail("%1", toOne, std::chrono::system_clock::now() + std::chrono::seconds(30),
                     std::chrono::milliseconds(10)).size(), 1u);
}

class InboxPaths : public orch::testing::MailWorld {};

TEST_F(InboxPaths, InboxAckAndReply) {
  const std::string run = "r-00000001";
  // The coordinator has to exist first, because alice's parent option holds its pane id.
  std::string coord = pane({{"@kelm-run", run}, {"@kelm-role", "coordinator"}});
  std::string alice = pane({{"@kelm-run", run}, {"@kelm-role", "worker"}, {"@kelm-parent", coord}, {"@kelm-name", "alice"}});
  setState(coord, "idle", 1);
  setState(alice, "working", 1);
  build(options());
  testkit::Served served(std::static_pointer_cast<httpd::Routes>(adopter));

  Event s = orch::testing::owedSend(run, coord, alice, "fix the parser");
  auto sent = AppendEvent(s);
  ASSERT_TRUE(sent);

  // Pane ids begin with "%", which has to be escaped in a query string.
  auto [st, body] = served.answer("GET", "/api/orch/inbox?pane=" + query_escape(alice));
  ASSERT_EQ(st, 200) << body;
  Json j = Json::parse(body);
  ASSERT_EQ(j["mail"].size(), 1u);
  EXPECT_EQ(j["mail"][0]["id"], sent->id);
  EXPECT_EQ(j["mail"][0]["pointed"], 0);
  EXPECT_EQ(j["pane"], alice);
  EXPECT_EQ(served.answer("GET", "/api/orch/inbox?pane=x").second, R"({"error":"pane is %N"})");
  EXPECT_EQ(served.answer("POST", "/api/orch/inbox?pane=" + query_escape(alice)).first, 405);
  // The message is itself JSON text inside a JSON string, hence the escaped quotes.
  const std::string badAck = R"({"error":"{\"pane\":\"%N\",\"ids\":[…]} or {\"pane\":\"%N\",\"all\":true}"})";
  // A valid pane without ids or "all" takes nothing and is refused.
  EXPECT_EQ(served.answer("POST", "/api/orch/inbox/ack", Json{{"pane", alice}}.dump()).second, badAck);
  EXPECT_EQ(served.answer("POST", "/api/orch/inbox/ack", Json{{"pane", "x"}, {"all", true}}.dump()).second, badAck);
  // An id that is not in the inbox is no error: the answer is a success with an empty list.
  EXPECT_EQ(served.answer("POST", "/api/orch/inbox/ack", Json{{"pane", alice}, {"ids", {"e-nope"}}}.dump()).second,
            R"({"acked":[],"ok":true})");
  // The earlier requests must have taken nothing, or the send would be missing here.
  EXPECT_EQ(served.answer("POST", "/api/orch/inbox/ack", Json{{"pane", alice}, {"all", true}}.dump()).second,
            R"({"acked":[")" + sent->id + R"("],"ok":true})");
  EXPECT_EQ(Json::parse(served.answer("GET", "/api/orch/inbox?pane=" + query_escape(alice)).second)["mail"],
            Json::array());

  // The app answers alice's question; the answer is typed into alice later.
  auto q = Ask(run, alice, "alice", coord, "coordinator", "which parser?");
  ASSERT_TRUE(q);
  // Text made only of blanks counts as no answer, and the question stays open for the valid reply
  // below.
  auto badReply = served.answer("POST", "/api/orch/reply", Json{{"id", q->id}, {"text", "  "}}.dump());
  EXPECT_EQ(badReply.first, 400);
  EXPECT_EQ(Json::parse(badReply.second)["error"], R"({"id":"<question id>","text":"<answer>"})");
  EXPECT_EQ(served.answer("POST", "/api/orch/reply", Json{{"id", "e-none"}, {"text", "x"}}.dump()).first, 404);
  EXPECT_EQ(served.answer("GET", "/api/orch/reply").first, 405);
  // Set from this process, which is alive, so the reply reports alice as waiting.
  auto waiting = Waiting(alice);
  auto [rs, rb] = served.answer("POST", "/api/orch/reply", Json{{"id", q->id}, {"text", "the new one"}}.dump());
  ASSERT_EQ(rs, 200) << rb;
  Json a = Json::parse(rb);
  EXPECT_EQ(a["to"], alice);
  EXPECT_EQ(a["waiting"], true);
  EXPECT_EQ(a["ok"], true);
  // Has to go before MailTick, since the mail loop does not type into a pane with a live mark.
  waiting();
  // The first answer is in the log by now, so a second one is refused instead of replacing it.
  auto again = served.answer("POST", "/api/orch/reply", Json{{"id", q->id}, {"text", "again"}}.dump());
  EXPECT_EQ(again.first, 409);
  EXPECT_EQ(again.second, R"({"error":"answered"})");

  // Alice has been "working" until now; she turns idle before the tick that types the answer.
  setState(alice, "idle", 2);
  adopter->MailTick(ctx);
  // Typed text reaches the screen with some delay, so the test polls for it.
  EXPECT_TRUE(testkit::eventually([&] {
    return screen(alice).find("[kelm] the app answered your question: the new one") != std::string::npos;
  })) << screen(alice);
  // Just the answer was delivered: the earlier send had been acked, so nothing was left to type
  // for it.
  EXPECT_EQ(orch::testing::eventsOf(run, "delivered").size(), 1u);
}

TEST_F(InboxPaths, AListingThatFailsAnswers500) {
  AdoptOptions o;
  // Stands in for a tmux whose every command fails.
  o.Tmux = mux::RunnerOf([](const mux::Ctx&, const std::vector<std::string>&) -> Result<std::string> { return fail("no server"); });
  build(o);
  testkit::Served served(std::static_pointer_cast<httpd::Routes>(adopter));
  // "%251" is the escaped form of "%1". The same method gets 405 in the test above, where the
  // listing works, so this also shows that the listing is tried before the method is judged.
  EXPECT_EQ(served.answer("POST", "/api/orch/inbox?pane=%251").second, R"({"error":"no server"})");
}
