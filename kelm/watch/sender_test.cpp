// The sealed event sender against a control plane of our own on loopback:
// device keys made here, every sealed text opened with its device's private
// key, and the refusals and failures the control plane can answer.
#include "kelm/watch/sender.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kelm/account/control.hpp"
#include "kelm/base/format.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/base/utf8.hpp"
#include "kelm/testkit/fake_account.hpp"
#include "kelm/testkit/sealed_device.hpp"

namespace kelm::watch {
namespace {

using namespace std::chrono_literals;
using testkit::SealedDevice;

// Polls with a deadline generous enough for a loaded machine.
bool waitFor(const std::function<bool()>& pred, std::chrono::seconds limit = 30s) {
  // The steady clock keeps a change of the machine's wall time from shortening or stretching the
  // wait.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return pred();
}

// Moves the clock on by step until pred holds, giving the sender a moment of
// real time after each step to act on it.
bool advanceUntil(ManualClock& clock, const std::function<bool()>& pred, std::chrono::milliseconds step = 100ms) {
  // Bounded at 5000 steps: with the default step the clock moves at most 500 s, and a sender that
  // never acts gives false after some ten real seconds instead of hanging the test. The predicate
  // is asked before each step, so the clock stops moving once it holds.
  for (int i = 0; i < 5000 && !pred(); ++i) {
    clock.advance(step);
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

// The refusal for text that decodes as base64 but does not hold a usable point, whatever the
// reason: wrong form, off the curve or too short.
const std::string kBadKey = "public key must be an uncompressed P-256 point";

// Runs the seal binary as a child process, the key as its argument and the plaintext on its input.
// The third key has blanks and a newline around it, which the tool has to put up with.
TEST(SealTool, SealsForBothKeyFormsAndOpensWithTheDeviceKey) {
  SealedDevice dev("phone");
  // The literal is split because escapes are not read inside a raw string; the two bytes of the
  // accented letter must be real bytes here.
  std::string plaintext = R"({"v":1,"title":"Caf)" "\xc3\xa9" R"("})";
  for (const std::string& key : {dev.publicPoint(), dev.publicDER(), "  " + dev.publicPoint() + "\n"}) {
    RunOptions o;
    o.argv = {KELM_SEAL_BIN, key};
    o.input = plaintext;
    auto r = run(o);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->exit_code, 0) << r->err;
    ASSERT_TRUE(r->out.ends_with("\n"));
    std::string text = r->out.substr(0, r->out.size() - 1);
    // Only the URL-safe base64 alphabet may appear; '=' is not in the list, so padding fails here
    // as well.
    EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    std::string raw;
    auto opened = dev.open(text, &raw);
    ASSERT_TRUE(opened) << "does not open: " << text;
    EXPECT_EQ(*opened, plaintext);
    // 66 is the version byte and the 65-byte point, which raw[0] and raw[1] check below. The
    // overhead is a fixed 94 bytes, so this 23-byte plaintext gives 117.
    EXPECT_EQ(raw.size(), 66 + 12 + plaintext.size() + 16);
    EXPECT_EQ(raw[0], 1);
    EXPECT_EQ(raw[1], 4);
    // The version and the ephemeral point are authenticated.
    auto b = testkit::unbase64url(text);
    (*b)[40] ^= 1;
    // Byte 40 lies inside the point, which fills offsets 1 to 65. The changed bytes are put back
    // into the unpadded URL-safe form, so that opening fails over the content and not over the
    // encoding.
    std::string tampered = testkit::base64(*b);
    for (char& c : tampered) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!tampered.empty() && tampered.back() == '=') tampered.pop_back();
    EXPECT_FALSE(dev.open(tampered));
  }
  // Another device cannot open it.
  SealedDevice other("desk");
  auto sealed = Seal(*ParsePublicKey(dev.publicPoint()), "x");
  ASSERT_TRUE(sealed);
  EXPECT_FALSE(other.open(*sealed));
  // Sealing the same text twice for the same key gives different results, so sealed texts cannot
  // be compared to find repeats.
  EXPECT_NE(*sealed, *Seal(*ParsePublicKey(dev.publicPoint()), "x"));
}

// A refused key means exit code 1, the reason on the error stream and an empty output, so a caller
// never mistakes part of a result for a sealed text.
TEST(SealTool, RefusesKeysThatAreNoUncompressedPoint) {
  SealedDevice dev("phone");
  // Has the right length, 65 bytes, and the right first byte, but its coordinates are not on the
  // curve; a check of length and prefix alone would let it through.
  std::string offCurve = testkit::base64(std::string(1, '\x04') + std::string(64, '\x01'));
  struct Case {
    std::string key, err;
  } cases[] = {
      {dev.publicCompressed(), kBadKey},
      {offCurve, kBadKey},
      {testkit::base64("short"), kBadKey},
      {"ab$d", "illegal base64 data at input byte 2"},
  };
  // The last case fails earlier than the others, while decoding: '$' is at offset 2 counted from
  // zero, and the message names that offset.
  for (const auto& c : cases) {
    RunOptions o;
    o.argv = {KELM_SEAL_BIN, c.key};
    o.input = "x";
    auto r = run(o);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 1) << c.key;
    EXPECT_EQ(r->err, c.err + "\n") << c.key;
    EXPECT_EQ(r->out, "");
  }
  // The URL-safe alphabet without padding is a key text too.
  std::string url = dev.publicDER();
  for (char& ch : url) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
  while (url.back() == '=') url.pop_back();
  EXPECT_TRUE(ParsePublicKey(url));
}

// A Sender posting through the account's client to the fake control plane.
class SenderTest : public ::testing::Test {
 protected:
  testkit::AccountEnv env;
  SenderOptions opts;
  // Atomic because the sender's loop reads it on its own thread while a test body changes it.
  std::atomic<bool> enabled{true};
  std::atomic<int> enabledAsked{0};
  // Guards logs and also postedAt; both are filled from the sender's callbacks and read by the
  // test body.
  std::mutex logMu;
  std::vector<std::string> logs;
  std::shared_ptr<Sender> sender;
  std::jthread loop;
  std::shared_ptr<SealedDevice> phone, desk;

  void SetUp() override {
    env.fake.signIn();
    phone = env.fake.addDevice("phone");
    desk = env.fake.addDevice("desk", true);
    auto& o = opts;
    o.Call = [](const Ctx& c, const std::string& m, const std::string& p, const std::optional<Json>& b) {
      return account::Call(c, m, p, b, 1 << 20);
    };
    o.Enabled = [this] {
      // The flag is read before the count goes up. A test that sees enabledAsked above 0 therefore
      // knows the old value was taken and may change enabled.
      bool on = enabled.load();
      ++enabledAsked;
      return on;
    };
    o.Machine = [] { return std::pair<std::string, std::string>{"test-box", "0123"}; };
    // Only the session "main" has a device attached; other sessions give an empty list.
    o.Attached = [](const std::string& s) {
      return s == "main" ? std::vector<std::string>{"phone"} : std::vector<std::string>{};
    };
    o.Logf = [this](const std::string& line) {
      std::lock_guard lk(logMu);
      logs.push_back(line);
    };
    // No thread runs yet. Events handed over before start() wait in the queue, which the batch and
    // queue tests depend on.
    sender = NewSender(o);
  }
  // A new sender with what opts holds now.
  void remake() { sender = NewSender(opts); }
  // The sender on a clock moved by hand; the clock's time of each post.
  std::shared_ptr<ManualClock> manual() {
    // Call this before start(): it replaces the sender, and a loop already running would stay with
    // the old one.
    auto clock = std::make_shared<ManualClock>();
    opts.clock = clock;
    // The old function is copied into the wrapper before opts.Call is overwritten. Reading
    // opts.Call inside the wrapper instead would make it call itself.
    opts.Call = [this, clock, call = opts.Call](const Ctx& c, const std::string& m, const std::string& p,
                                                const std::optional<Json>& b) {
      // Only posts are timed, so requests with other methods do not shift the indexes. The time is
      // noted before the call, so posts that end in an error are in the list too.
      if (m == "POST") {
        std::lock_guard lk(logMu);
        postedAt.push_back(clock->steady());
      }
      return call(c, m, p, b);
    };
    remake();
    return clock;
  }
  std::vector<std::chrono::steady_clock::time_point> postedAt;
  void TearDown() override {
    // Ends the thread while all members still exist. postedAt is declared after loop and so is
    // destroyed before it; leaving the join to the destructor of loop would let a callback touch a
    // dead vector.
    if (loop.joinable()) {
      loop.request_stop();
      loop.join();
    }
  }
  void start() {
    // The thread holds its own shared pointer, so the sender lives as long as Run does, even if
    // the member is replaced.
    loop = std::jthread([s = sender](std::stop_token st) { s->Run(st); });
  }
  // Counts refused posts as well: the tests that answer 404 or 429 still wait for this number to
  // rise.
  std::size_t posts() {
    std::lock_guard lk(env.fake.mu);
    return env.fake.eventPosts.size();
  }
  // Gives back a copy made under the lock. at() throws for a post that has not arrived, so wait
  // for posts() to reach the count first.
  Json post(std::size_t i) {
    std::lock_guard lk(env.fake.mu);
    return env.fake.eventPosts.at(i);
  }
  std::vector<std::string> logged() {
    std::lock_guard lk(logMu);
    return logs;
  }
  // The plaintexts of one event, one per device that opened it.
  std::map<std::string, std::string> opened(const std::string& eventId) {
    // An event that no device opened gives an empty map rather than an error, so callers compare
    // the size. Each call also checks that the fake met no sealed text it failed to open.
    std::lock_guard lk(env.fake.mu);
    EXPECT_TRUE(env.fake.sealFailures.empty());
    return env.fake.opened[eventId];
  }
  static Pane pane(const std::string& id, const std::string& session = "main") {
    Pane p;
    p.id = id;
    p.session = session;
    p.agent = "claude";
    p.title = "fixing the parser";
    return p;
  }
  // The number ends up in promptId, which lets tests follow single events through queue, batches
  // and drops.
  void cleared(int n) { sender->PromptCleared(pane("%1"), "p" + std::to_string(n), "answered"); }
};

// The first change goes out at once and opens the two-second window; the three after it become one
// event that carries the newest state, three sessions and pane %3.
TEST_F(SenderTest, StateChangesCollapseIntoOneEventEveryTwoSeconds) {
  auto clock = manual();
  start();
  SessionSummary s;
  s.name = "main";
  s.state = "working";
  sender->StateChanged({s}, pane("%1"));
  // The first post must be out before the next changes are made, or they would merge into it and
  // no second post would come.
  ASSERT_TRUE(waitFor([&] { return posts() == 1; }));
  SessionSummary w = s, i = s;
  w.name = "b", w.state = "waiting";
  i.name = "c", i.state = "idle";
  sender->StateChanged({s}, pane("%1"));
  sender->StateChanged({s, w}, pane("%2"));
  sender->StateChanged({s, w, i}, pane("%3"));
  // The held event leaves only when the manual clock has moved far enough; real waiting alone
  // would not release it.
  ASSERT_TRUE(advanceUntil(*clock, [&] { return posts() == 2; }));
  {
    std::lock_guard lk(logMu);
    EXPECT_GE(postedAt.at(1) - postedAt.at(0), 2000ms);
  }
  Json body = post(1);
  EXPECT_EQ(body["machine"], "test-box");
  EXPECT_EQ(body["id"], "0123");
  ASSERT_EQ(body["events"].size(), 1u);
  Json e = body["events"][0];
  EXPECT_EQ(e["type"], "state-changed");
  // The sessions are working, waiting and idle; waiting ranks highest and becomes the state of the
  // whole machine.
  EXPECT_EQ(e["machineState"], "waiting");
  EXPECT_EQ(e["paneId"], "%3");
  EXPECT_EQ(e["sessions"].size(), 3u);
  EXPECT_EQ(e["sessions"][2]["name"], "c");
  EXPECT_EQ(e["attached"], Json::array({"phone"}));
  EXPECT_EQ(e["eventId"].get<std::string>().size(), 24u);
  // A state change has no sealed part; all its fields travel readable to the control plane.
  EXPECT_FALSE(e.contains("sealed"));
  std::vector<std::string> keys;
  for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // Nothing else was held back: the next post carries only what came next.
  cleared(1);
  // The clock is not advanced here: a cleared prompt does not wait for the two-second window.
  ASSERT_TRUE(waitFor([&] { return posts() == 3; }));
  ASSERT_EQ(post(2)["events"].size(), 1u);
  EXPECT_EQ(post(2)["events"][0]["type"], "prompt-cleared");
}

// Each session is named after its state, since only the state decides. An unknown state ranks
// below idle, and a list that is empty or holds only unknown states gives "unknown".
TEST(MachineState, HighestRankedSessionState) {
  auto with = [](std::vector<std::string> states) {
    std::vector<SessionSummary> out;
    for (auto& s : states) {
      out.emplace_back();
      out.back().name = out.back().state = s;
    }
    return machineState(out);
  };
  EXPECT_EQ(with({"working", "waiting", "idle"}), "waiting");
  EXPECT_EQ(with({"done", "error", "working"}), "error");
  EXPECT_EQ(with({}), "unknown");
  EXPECT_EQ(with({"strange"}), "unknown");
  EXPECT_EQ(with({"idle", "strange"}), "idle");
}

// All 120 events are queued before the loop starts, so the split depends on the batch limit alone
// and not on timing: 50, 50 and 20.
TEST_F(SenderTest, QueuedEventsLeaveInBatchesOfFifty) {
  for (int n = 0; n < 120; ++n) cleared(n);
  start();
  ASSERT_TRUE(waitFor([&] { return posts() == 3; }));
  std::vector<std::size_t> sizes;
  // Runs on across the three posts, so it checks the order within a batch and from one batch to
  // the next, p0 to p119.
  int next = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    Json b = post(i);
    sizes.push_back(b["events"].size());
    for (auto& e : b["events"]) EXPECT_EQ(e["promptId"], "p" + std::to_string(next++));
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 50, 20}));
}

TEST_F(SenderTest, TheQueueHoldsFiveHundred) {
  // One more than fits, with no loop running to empty the queue. Only the size is checked, not
  // which event was given up.
  for (int n = 0; n < 501; ++n) cleared(n);
  EXPECT_EQ(sender->queued(), 500u);
}

TEST_F(SenderTest, DisabledDropsEventsAndNeverSendsThemLater) {
  enabled = false;
  // Queued before the loop runs, so one batch takes them all; it is dropped
  // once the sender has asked.
  for (int n = 0; n < 5; ++n) cleared(n);
  sender->StateChanged({}, pane("%1"));
  start();
  // An empty queue is not enough: the batch may have been taken while the sender has yet to ask.
  // Turning enabled on at that moment would send the events that should be dropped.
  ASSERT_TRUE(waitFor([&] { return sender->queued() == 0 && enabledAsked > 0; }));
  enabled = true;
  cleared(99);
  ASSERT_TRUE(waitFor([&] { return posts() >= 1; }));
  // Leaves real time for a wrongly kept event to arrive; without the pause the count of 1 could
  // pass too early.
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(posts(), 1u);
  ASSERT_EQ(post(0)["events"].size(), 1u);
  EXPECT_EQ(post(0)["events"][0]["promptId"], "p99");
}

const std::string kNoEvents = "  agent watch: the control plane has no /api/events yet; notifications wait for it";

TEST_F(SenderTest, NotFoundSilencesTheSenderForTheQuietPeriod) {
  {
    std::lock_guard lk(env.fake.mu);
    // Answers are used up one per post, in this order.
    env.fake.eventAnswers = {404};
  }
  start();
  cleared(1);
  ASSERT_TRUE(waitFor([&] { return logged().size() == 1; }));
  EXPECT_EQ(logged(), std::vector<std::string>{kNoEvents});
  cleared(2);
  // The second event does leave the queue, but it is dropped and not posted; the pause after this
  // gives a stray post time to show up.
  ASSERT_TRUE(waitFor([&] { return sender->queued() == 0; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(posts(), 1u);
}

TEST_F(SenderTest, NotFoundAndNotAllowedLogOnceAcrossQuietPeriods) {
  // With no quiet time each event is posted again, so a second refusal can happen at all. The
  // sender took its options when it was made, hence the remake.
  opts.timings.quiet = 0ms;
  remake();
  {
    std::lock_guard lk(env.fake.mu);
    env.fake.eventAnswers = {404, 405};
  }
  start();
  // Waiting for each post before queuing the next keeps events out of a shared batch, so answer n
  // belongs to event n.
  for (int n = 1; n <= 3; ++n) {
    cleared(n);
    ASSERT_TRUE(waitFor([&] { return posts() == std::size_t(n); }));
  }
  EXPECT_EQ(logged(), std::vector<std::string>{kNoEvents});
}

// The second 429 adds no line, while 403 is a new status and gets its own. Four events make four
// posts, the last one accepted; a retry would use up an answer meant for a later event.
TEST_F(SenderTest, RefusalsLogOncePerStatusWithoutRetries) {
  {
    std::lock_guard lk(env.fake.mu);
    env.fake.eventAnswers = {429, 429, 403};
  }
  start();
  for (int n = 1; n <= 4; ++n) {
    cleared(n);
    ASSERT_TRUE(waitFor([&] { return posts() == std::size_t(n); }));
  }
  EXPECT_EQ(logged(), (std::vector<std::string>{"  agent watch: the control plane refused events (HTTP 429)",
                                                "  agent watch: the control plane refused events (HTTP 403)"}));
}

// One post and three retries use up the four 500 answers, with waits of 1, 4 and 15 seconds, so
// the log line comes after at least 20 seconds on the manual clock.
TEST_F(SenderTest, ServerErrorsAreRetriedAfterThreeWaitsThenLogged) {
  auto clock = manual();
  {
    std::lock_guard lk(env.fake.mu);
    env.fake.eventAnswers = {500, 500, 500, 500};
  }
  start();
  cleared(1);
  ASSERT_TRUE(advanceUntil(*clock, [&] { return !logged().empty(); }));
  // "<nil>" fills the place of a request error: the request itself worked and only its status was
  // bad. The test below shows the opposite case, an error with status 0.
  EXPECT_EQ(logged(),
            std::vector<std::string>{"  agent watch: could not send events to the control plane: <nil> (HTTP 500)"});
  {
    std::lock_guard lk(env.fake.mu);
    EXPECT_EQ(env.fake.eventTimes.size(), 4u);
  }
  std::lock_guard lk(logMu);
  ASSERT_EQ(postedAt.size(), 4u);
  const std::chrono::milliseconds waits[] = {1000ms, 4000ms, 15000ms};
  // At least, not exactly: the clock moves in steps of 100 ms and can run past a wait before the
  // sender acts.
  for (std::size_t i = 1; i < 4; ++i) EXPECT_GE(postedAt[i] - postedAt[i - 1], waits[i - 1]) << i;
}

// The locals are declared before the loop thread, so it is stopped and joined before the things
// its callbacks use are destroyed.
TEST(Sender, FailedRequestsLogTheErrorWithStatusZero) {
  std::atomic<int> calls{0};
  std::mutex mu;
  std::vector<std::string> logs;
  SenderOptions o;
  // Short waits let the real clock serve here; no manual clock is needed.
  for (auto& r : o.timings.retries) r = 1ms;
  o.Call = [&](const Ctx&, const std::string& m, const std::string&, const std::optional<Json>&) -> Result<http::Response> {
    // Every request fails, but only posts are counted, so the 4 below is the first try and three
    // retries.
    if (m == "POST") ++calls;
    return fail("connection refused");
  };
  o.Logf = [&](const std::string& l) {
    std::lock_guard lk(mu);
    logs.push_back(l);
  };
  auto s = NewSender(o);
  std::jthread loop([s](std::stop_token st) { s->Run(st); });
  s->UsageHigh(UsageHighInfo{});
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lk(mu);
    return !logs.empty();
  }));
  EXPECT_EQ(calls, 4);
  std::lock_guard lk(mu);
  EXPECT_EQ(logs, std::vector<std::string>{
                      "  agent watch: could not send events to the control plane: connection refused (HTTP 0)"});
}

TEST_F(SenderTest, KeyListsKeepOrForgetTheDeviceKeys) {
  // Makes the key list due again for each event, so every sealedTo call works with the answer set
  // just before it.
  opts.timings.keysEvery = 0ms;
  remake();
  {
    std::lock_guard lk(env.fake.mu);
    // Entries that do not parse or name no device are skipped.
    SealedDevice bad("old");
    env.fake.keyList.push_back({{"deviceId", "old"}, {"publicKey", bad.publicCompressed()}});
    env.fake.keyList.push_back({{"deviceId", ""}, {"publicKey", bad.publicPoint()}});
  }
  start();
  // Sends one event under the given answer to the key request and returns the devices it was
  // sealed for. A 500 keeps the keys known so far, while a 404 forgets them and the event goes out
  // sealed for nobody.
  auto sealedTo = [&](int n, int keysStatus) {
    {
      std::lock_guard lk(env.fake.mu);
      env.fake.keysStatus = keysStatus;
    }
    std::size_t before = posts();
    sender->TurnDone(pane("%1"), 1200, "done", {});
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and this lambda
    // returns one.
    EXPECT_TRUE(waitFor([&] { return posts() == before + 1; })) << n;
    std::vector<std::string> devices;
    Json e = post(before)["events"][0];
    for (auto it = e["sealed"].begin(); it != e["sealed"].end(); ++it) devices.push_back(it.key());
    EXPECT_EQ(opened(e["eventId"]).size(), devices.size());
    return devices;
  };
  EXPECT_EQ(sealedTo(1, 200), (std::vector<std::string>{"desk", "phone"}));
  EXPECT_EQ(sealedTo(2, 500), (std::vector<std::string>{"desk", "phone"}));
  EXPECT_EQ(sealedTo(3, 404), std::vector<std::string>{});
}

TEST_F(SenderTest, LongPromptDetailSealsWithinTheLimit) {
  start();
  Prompt p;
  p.id = "abc";
  p.kind = "permission";
  p.title = "Allow Bash";
  p.question = "Run this command?";
  p.agent = "claude";
  for (int n = 0; n < 1500; ++n) p.detail += "\xc3\xa9";  // 3000 bytes, two per character
  p.options = {{"Yes", "run it once", {"1"}, false}, {"No", "", {"3"}, true}};
  sender->PromptOpened(pane("%1"), p);
  ASSERT_TRUE(waitFor([&] { return posts() == 1; }));
  Json e = post(0)["events"][0];
  EXPECT_EQ(e["type"], "prompt-opened");
  EXPECT_EQ(e["promptId"], "abc");
  EXPECT_EQ(e["kind"], "permission");
  EXPECT_EQ(e["agent"], "claude");
  EXPECT_EQ(e["gate"], false);
  auto texts = opened(e["eventId"]);
  ASSERT_EQ(texts.size(), 2u);
  // Each device gets its own sealed text, but the plaintext inside is the same.
  EXPECT_EQ(texts["phone"], texts["desk"]);
  const std::string& plain = texts["phone"];
  EXPECT_LE(plain.size(), kSealedPromptBytes);
  Json j = Json::parse(plain);  // valid JSON: no character was split
  EXPECT_EQ(j["v"], 1);
  EXPECT_EQ(j["type"], "prompt-opened");
  EXPECT_EQ(j["machine"], "test-box");
  EXPECT_EQ(j["title"], "Allow Bash");
  std::string detail = j["prompt"]["detail"];
  EXPECT_TRUE(detail.ends_with("\xe2\x80\xa6"));
  // The detail is shortened only as far as needed; cutting it down to next to nothing would also
  // fit the limit but fail here.
  EXPECT_GT(detail.size(), 1000u);
  EXPECT_LE(j["body"].get<std::string>().size(), 400u);
  EXPECT_EQ(j["prompt"]["options"][0]["description"], "run it once");
  // Comparing the whole object shows what stays out: the empty description and the option's third
  // member, {"3"}.
  EXPECT_EQ(j["prompt"]["options"][1], (Json{{"label", "No"}, {"input", true}}));
}

TEST_F(SenderTest, ADecisionGateOpensAPromptWithGateTrue) {
  start();
  Options o;
  // The sender is the Watcher's sink, so this test covers the way from an opened gate to the
  // sealed text on a device.
  o.sink = sender;
  auto w = New(o);
  w->Hook("claude", "%1", "", "UserPromptSubmit", unix_millis(), Json::object(), false, false);
  auto g = w->OpenGate("%1", "Ship it?", "Merge the branch now?", false, std::vector<std::string>{"yes", "no"});
  ASSERT_TRUE(g) << g.error().message();
  Json gate;
  ASSERT_TRUE(waitFor([&] {
    // Other events may be posted before the gate or in the same batch, so every post is searched,
    // not just the first.
    for (std::size_t i = 0; i < posts(); ++i) {
      Json b = post(i);
      for (auto& e : b["events"])
        if (e["type"] == "prompt-opened") gate = e;
    }
    return !gate.is_null();
  }));
  EXPECT_EQ(gate["gate"], true);
  EXPECT_EQ(gate["promptId"], g->id);
  EXPECT_EQ(gate["paneId"], "%1");
  Json plain = Json::parse(opened(gate["eventId"])["phone"]);
  EXPECT_EQ(plain["prompt"]["question"], "Merge the branch now?");
  EXPECT_EQ(plain["prompt"]["options"].size(), 2u);
}

// The plaintexts of the other sealed types, built without a control plane.
TEST(SealedBody, TitlesAndBodiesByType) {
  auto plain = [](const pending& e) { return Json::parse(sealedBody(e, "box")); };
  pending turn;
  turn.typ = "turn-done";
  turn.pane.id = "%4";
  turn.pane.session = "main";
  turn.pane.title = std::string(121, 'a');
  // This limit counts characters: 119 letters and the ellipsis make 120, though they take 122
  // bytes. Exactly 120 letters stay whole.
  EXPECT_EQ(plain(turn)["title"], std::string(119, 'a') + "\xe2\x80\xa6");
  EXPECT_EQ(plain(turn)["body"], "");
  turn.pane.title = std::string(120, 'a');
  EXPECT_EQ(plain(turn)["title"], std::string(120, 'a'));

  pending mux;
  mux.typ = "mux-restored";
  mux.restored.StoppedAt = 1700000000000;
  mux.restored.Sessions = {"main"};
  std::string one = plain(mux)["body"];
  // Only the start and the end are compared; the time printed between them is left open.
  EXPECT_TRUE(one.starts_with("tmux stopped at ")) << one;
  EXPECT_TRUE(one.ends_with(". Restored 1 session: main")) << one;
  mux.restored.Sessions = {"main", "work"};
  EXPECT_TRUE(plain(mux)["body"].get<std::string>().ends_with(". Restored 2 sessions: main, work"));
  EXPECT_EQ(plain(mux)["title"], "tmux restored");

  pending usage;
  usage.typ = "usage-high";
  usage.usage.Agent = "claude";
  usage.usage.AgentName = "Claude";
  usage.usage.Profile = "work";
  usage.usage.WindowName = "5-hour";
  usage.usage.UsedPercent = 80.4;
  usage.usage.Level = 80;
  usage.usage.Minutes = 300;
  Json u = plain(usage);
  // The title shows a whole percentage while the usage object keeps 80.4. With no reset time set,
  // the body is empty and resetsAt is missing.
  EXPECT_EQ(u["title"], "Claude (work) 5-hour limit at 80%");
  EXPECT_EQ(u["body"], "");
  EXPECT_EQ(u["usage"], (Json{{"agent", "claude"}, {"level", 80}, {"minutes", 300}, {"profile", "work"},
                              {"usedPercent", 80.4}, {"window", ""}}));
  usage.usage.AccountLabel = "team";
  usage.usage.Label = "opus";
  usage.usage.ResetsAt = 1700000000000;
  u = plain(usage);
  // The account label takes the place of the profile in the brackets, and the limit's own label
  // follows the window name.
  EXPECT_EQ(u["title"], "Claude (team) 5-hour opus limit at 80%");
  EXPECT_TRUE(u["body"].get<std::string>().starts_with("Resets ")) << u["body"];
  EXPECT_EQ(u["usage"]["resetsAt"], 1700000000000);

  pending doc;
  doc.typ = "doc-ready";
  doc.pane.session = "main";
  doc.pane.agent = "codex";
  doc.doc.ID = "d1";
  doc.doc.Title = std::string(199, 'x') + "\xe2\x82\xac";  // 202 bytes, a 3-byte character across 197
  Json d = plain(doc);
  // This limit counts bytes: 197 letters and the 3-byte ellipsis make 200. The icon and blank in
  // front of the title come on top of that.
  EXPECT_EQ(d["docTitle"], std::string(197, 'x') + "\xe2\x80\xa6");
  EXPECT_EQ(d["title"], "\xf0\x9f\x93\x84 " + std::string(197, 'x') + "\xe2\x80\xa6");
  EXPECT_EQ(d["body"], "from main \xc2\xb7 codex");
  EXPECT_EQ(d["docId"], "d1");
  doc.pane = Pane{};
  EXPECT_EQ(plain(doc)["body"], "");

  pending cleared;
  cleared.typ = "prompt-cleared";
  // An empty string means there is nothing to seal for this type.
  EXPECT_EQ(sealedBody(cleared, "box"), "");
}

TEST(SealedBody, PromptShrinksDescriptionsQuestionThenLabels) {
  pending e;
  e.typ = "prompt-opened";
  e.prompt.title = std::string(50, 'T');
  e.prompt.question = std::string(30, 'q');
  // Twenty labels of 200 bytes, 4000 bytes in all, so that dropping the descriptions is not enough
  // and the labels must be cut.
  for (int n = 0; n < 20; ++n) e.prompt.options.push_back({std::string(200, 'a' + n % 26), "why", {}, false});
  Json j = Json::parse(sealedBody(e, "box"));
  for (auto& o : j["prompt"]["options"]) {
    // 37 letters and the 3-byte ellipsis make 40 bytes. The prompt's own title is cut the same
    // way, while the outer title keeps its 50 letters.
    EXPECT_EQ(o["label"].get<std::string>(), std::string(37, o["label"].get<std::string>()[0]) + "\xe2\x80\xa6");
    EXPECT_FALSE(o.contains("description"));
  }
  EXPECT_EQ(j["prompt"]["title"], std::string(37, 'T') + "\xe2\x80\xa6");
  EXPECT_EQ(j["title"], std::string(50, 'T'));
  // At 30 bytes the question is already below the 60 to which it may be cut, so it stays whole.
  EXPECT_EQ(j["prompt"]["question"], std::string(30, 'q'));

  // A long question is cut before the labels, to no less than 60 bytes.
  e.prompt.question = std::string(3000, 'q');
  e.prompt.options.resize(2);
  j = Json::parse(sealedBody(e, "box"));
  std::string q = j["prompt"]["question"];
  EXPECT_TRUE(q.ends_with("\xe2\x80\xa6"));
  EXPECT_GE(q.size(), 60u);
  EXPECT_LE(sealedBody(e, "box").size(), kSealedPromptBytes);
  // With only two options left, cutting the question saves enough and the labels keep their full
  // 200 bytes.
  EXPECT_EQ(j["prompt"]["options"][0]["label"].get<std::string>().size(), 200u);
}

// A session name or title that is not valid UTF-8 must not stop the batch
// from encoding (the send loop would die on it).
TEST(SealedBody, InvalidTextStillEncodes) {
  // No loop and no control plane: the keys are set by hand and build() is called directly.
  Sender s(SenderOptions{});
  SealedDevice dev("phone");
  s.setKeys({{"phone", *ParsePublicKey(dev.publicPoint())}});
  pending e;
  e.typ = "turn-done";
  e.pane.session = "ma\xffin";
  // The first byte of a two-byte character with the second one missing, as a cut in the wrong
  // place would leave it.
  e.pane.title = "t\xc3";
  Json body = s.build({e}, {});
  std::string text;
  // dump() is the step that throws on invalid UTF-8, so the text has to be repaired before it.
  ASSERT_NO_THROW(text = body.dump());
  EXPECT_EQ(body["events"][0]["session"], "ma\xef\xbf\xbdin");
  auto plain = dev.open(body["events"][0]["sealed"]["phone"].get<std::string>());
  ASSERT_TRUE(plain);
  // The repair also reaches the sealed part, where the broken byte becomes the replacement
  // character.
  EXPECT_EQ(Json::parse(*plain)["title"], "t\xef\xbf\xbd");
}

TEST(SealedBody, ByteCutsBackUpToACharacterStart) {
  std::string s = "ab\xe2\x82\xac" "cd";  // a, b, a 3-byte euro sign, c, d
  EXPECT_EQ(cutBytes(s, 2), "ab");
  // The euro sign fills bytes 2 to 4, so a cut at 3 or 4 would split it and backs up to 2; at 5 it
  // fits whole.
  EXPECT_EQ(cutBytes(s, 3), "ab");
  EXPECT_EQ(cutBytes(s, 4), "ab");
  EXPECT_EQ(cutBytes(s, 5), "ab\xe2\x82\xac");
  EXPECT_EQ(cutBytes(s, 99), s);
}

}  // namespace
}  // namespace kelm::watch
