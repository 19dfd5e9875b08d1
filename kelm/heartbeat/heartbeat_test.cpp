/*
 * Runs a real Syncer against a fake control plane and checks what arrives there, then tests the
 * free functions that limit windows and agents and read the telemetry settings. The Beats fixture
 * signs in, fills Sources with fixed values and stretches the regular interval to an hour, so the
 * beats a test counts come from an address change, a poke or a resume. The syncer works on its own
 * thread: tests wait with within30s and read the fake's lists under its mutex. The limit and
 * telemetry tests need neither a thread nor an account.
 */
#include "kelm/heartbeat/heartbeat.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kelm/testkit/fake_account.hpp"
#include "kelm/testkit/testkit.hpp"

namespace {

using namespace kelm;
using namespace std::chrono_literals;
using heartbeat::PaneRecord;
using heartbeat::Subagent;

// Polls for up to 30 s: a heartbeat crosses TLS and a loaded machine.
bool within30s(const std::function<bool()>& pred) {
  // 1500 rounds of 20 ms make 30 s of sleep; the time pred itself takes comes on top.
  for (int i = 0; i < 1500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One more look, so that a change during the last sleep still counts.
  return pred();
}

// The callbacks capture this and write revoked and lines. syncer is declared last, so the fixture
// lets go of it before those members are destroyed.
struct Beats : testkit::AccountEnv {
  std::atomic<int> revoked{0};
  std::vector<std::string> lines;
  std::mutex linesMu;
  std::shared_ptr<heartbeat::Syncer> syncer;

  explicit Beats(heartbeat::Sources s = {}) {
    fake.signIn();
    // A test may bring its own list; the sources set further down replace whatever it passed for
    // them.
    if (!s.list)
      s.list = [](const mux::Ctx&) {
        std::vector<mux::SessionInfo> v(2);
        v[0].Name = "main";
        v[0].Windows = 1;
        v[0].Attached = 1;
        v[1].Name = "has blank";
        return v;
      };
    s.onRevoked = [this] { ++revoked; };
    s.logf = [this](const std::string& l) {
      std::lock_guard lk(linesMu);
      lines.push_back(l);
    };
    s.version = "1.0.0";
    s.muxName = "tmux";
    s.mux = [] { return std::string("ok"); };
    syncer = heartbeat::Syncer::New(std::move(s));
    // Both are set before Start, so the loop does not read them while they change. The hour keeps
    // regular beats out of the counts; 300 ms shortens the default settle time of 1 s.
    syncer->every = 1h;
    syncer->settle = 300ms;
  }
  std::size_t count() {
    std::lock_guard lk(fake.mu);
    return fake.heartbeats.size();
  }
  // Returns a copy made under the lock. at() throws when beat i has not arrived, so tests wait on
  // count() first.
  Json beat(std::size_t i) {
    std::lock_guard lk(fake.mu);
    return fake.heartbeats.at(i);
  }
};

TEST(Heartbeat, ReachesTheControlPlaneAtTheFirstAddress) {
  Beats b;
  b.syncer->Start();
  // Gives the running loop time to send something, or the zero below would prove nothing.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(b.count(), 0u) << "no address, no heartbeat";
  b.syncer->Found("https://box.trycloudflare.com");
  // The count shows that the beat arrived, the slug that its answer came back as well.
  ASSERT_TRUE(within30s([&] { return b.count() == 1 && b.syncer->Identity().Slug == "this-box"; }));
  Json j = b.beat(0);
  EXPECT_EQ(j["url"], "https://box.trycloudflare.com");
  EXPECT_EQ(j["machine"], "test-box");
  EXPECT_EQ(j["id"].get<std::string>().size(), 32u);
  EXPECT_EQ(j["tunnel"], "ok");
  EXPECT_EQ(j["kelm"], "1.0.0");
  EXPECT_EQ(j["mux"], "ok");
  EXPECT_EQ(j["muxName"], "tmux");
  EXPECT_TRUE(j["os"].contains("family"));
  // A session whose name has a blank is not reported.
  ASSERT_EQ(j["sessions"].size(), 1u);
  EXPECT_EQ(j["sessions"][0]["name"], "main");
  // The log line may come later than the slug, so it gets a wait of its own.
  ASSERT_TRUE(within30s([&] {
    std::lock_guard lk(b.linesMu);
    return !b.lines.empty();
  }));
  std::lock_guard lk(b.linesMu);
  EXPECT_EQ(b.lines, (std::vector<std::string>{"  sessions listed at " + b.fake.control() + " as test-box"}));
}

TEST(Heartbeat, PokesMergeIntoOneBeat) {
  Beats b;
  b.syncer->Found("https://box.example");
  b.syncer->Start();
  ASSERT_TRUE(within30s([&] { return b.count() == 1; }));
  auto t0 = std::chrono::steady_clock::now();
  // Pokes at about 0, 100 and 200 ms all fall within the 300 ms settle time of the first, so one
  // beat has to cover them.
  for (int i = 0; i < 3; ++i) {
    b.syncer->Poke();
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(within30s([&] { return b.count() == 2; }));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms) << "a poke waits for the settle time";
  // More than two settle times: a second beat owed to a later poke would have shown up by then.
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(b.count(), 2u);
  // A resume after sleep travels once.
  b.syncer->Resumed(1000, 2000);
  ASSERT_TRUE(within30s([&] { return b.count() == 3; }));
  EXPECT_EQ(b.beat(2)["resumedAfterSleep"], (Json{{"from", 1000}, {"to", 2000}}));
  b.syncer->Poke();
  ASSERT_TRUE(within30s([&] { return b.count() == 4; }));
  EXPECT_FALSE(b.beat(3).contains("resumedAfterSleep"));
}

TEST(Heartbeat, LostRouteIsReportedDownOnce) {
  Beats b;
  // Lost before any beat was acknowledged: nothing goes out.
  b.syncer->Found("https://one.example");
  b.syncer->lost();
  EXPECT_EQ(b.count(), 0u);
  b.syncer->Found("https://one.example");
  b.syncer->Start();
  // Answered, not only received: a lost route cuts a beat in flight short.
  ASSERT_TRUE(within30s([&] { return b.count() == 1 && b.syncer->Identity().Slug == "this-box"; }));
  b.syncer->lost();
  ASSERT_TRUE(within30s([&] { return b.count() == 2; }));
  Json down = b.beat(1);
  EXPECT_EQ(down["tunnel"], "down");
  // The down beat still names the address that went away, although current() is empty by now.
  EXPECT_EQ(down["url"], "https://one.example");
  EXPECT_EQ(b.syncer->current(), "");
  // Found again: up beats for the new address.
  b.syncer->Found("https://two.example");
  // More than one beat may follow the new address, so the checks look at the latest one instead of
  // index 2.
  ASSERT_TRUE(within30s([&] { return b.count() >= 3; }));
  EXPECT_EQ(b.beat(b.count() - 1)["url"], "https://two.example");
  EXPECT_EQ(b.beat(b.count() - 1)["tunnel"], "ok");
}

TEST(Heartbeat, RevokedRunsTheHandlerOnce) {
  Beats b;
  b.fake.revoked = true;
  b.syncer->Found("https://box.example");
  b.syncer->Start();
  ASSERT_TRUE(within30s([&] { return b.revoked == 1; }));
  // Stopped: a poke sends nothing, a lost route neither, and no goodbye.
  b.syncer->Poke();
  b.syncer->lost();
  b.syncer->leaveAs("stop", "stopped", 2s);
  // Twice the settle time, so a poke that was still accepted would have been sent.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(b.revoked, 1);
  std::lock_guard lk(b.fake.mu);
  EXPECT_TRUE(b.fake.goodbyes.empty());
}

TEST(Heartbeat, GoodbyeOnlyAfterASyncedBeat) {
  {
    Beats b;
    // This syncer never had an address or a beat, so there is nothing to say goodbye to.
    b.syncer->leaveAs("stop", "stopped", 2s);
    std::lock_guard lk(b.fake.mu);
    EXPECT_TRUE(b.fake.goodbyes.empty());
  }
  Beats b;
  b.syncer->Found("https://box.example");
  b.syncer->Start();
  ASSERT_TRUE(within30s([&] { return b.count() == 1; }));
  b.syncer->leaveAs("stop", "kelm stop", 2s);
  // The repeated call must add no second goodbye.
  b.syncer->leaveAs("stop", "kelm stop", 2s);
  std::lock_guard lk(b.fake.mu);
  ASSERT_EQ(b.fake.goodbyes.size(), 1u);
  EXPECT_EQ(b.fake.goodbyes[0].second, (Json{{"detail", "kelm stop"}, {"reason", "stop"}}));
}

TEST(Heartbeat, UnknownGoodbyeFallsBackToLeave) {
  Beats b;
  b.fake.goodbyeUnknown = true;
  b.syncer->Found("https://box.example");
  b.syncer->Start();
  ASSERT_TRUE(within30s([&] { return b.count() == 1; }));
  b.syncer->leaveAs("upgrade", "kelm upgrade", 2s);
  std::lock_guard lk(b.fake.mu);
  EXPECT_EQ(b.fake.leaves.size(), 1u);
}

TEST(Heartbeat, IdentityBelongsToTheAccountThatConfirmedIt) {
  Beats b;
  b.syncer->Found("https://box.example");
  b.syncer->Start();
  ASSERT_TRUE(within30s([&] { return b.syncer->Identity().Slug == "this-box"; }));
  // Another account signs in without a new beat: the slug disappears at once, while the machine's
  // name stays.
  b.fake.signIn(3600, "user-2", "bob@example.com");
  EXPECT_EQ(b.syncer->Identity().Slug, "");
  EXPECT_EQ(b.syncer->Identity().Name, "test-box");
}

TEST(HeartbeatLimits, WindowsPerSessionAndBeat) {
  auto sessionsOf = [](int n) {
    std::vector<account::Session> v(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) v[std::size_t(i)].name = "s" + std::to_string(i);
    return v;
  };
  auto windowsOf = [](int n, std::size_t nameLen = 4) {
    std::vector<mux::WindowInfo> v(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      v[std::size_t(i)].Index = i;
      v[std::size_t(i)].Name = std::string(nameLen, 'w');
    }
    return v;
  };
  {
    auto s = sessionsOf(1);
    // 40 windows are cut to 32, and names of 100 characters to 64.
    heartbeat::windowLists(s, {{"s0", windowsOf(40, 100)}}, {});
    ASSERT_EQ(s[0].windowList.size(), 32u);
    EXPECT_EQ(s[0].windowList[0].name.size(), 64u);
  }
  {
    auto s = sessionsOf(9);
    std::map<std::string, std::vector<mux::WindowInfo>> w;
    // 9 sessions of 32 windows make 288. The first eight use up the 256 of one beat, so the ninth
    // gets none.
    for (int i = 0; i < 9; ++i) w["s" + std::to_string(i)] = windowsOf(32);
    heartbeat::windowLists(s, w, {});
    std::size_t total = 0;
    for (auto& x : s) total += x.windowList.size();
    EXPECT_EQ(total, 256u);
    EXPECT_TRUE(s[8].windowList.empty());
  }
  {
    // Too large once encoded: every window list goes.
    auto s = sessionsOf(8);
    std::map<std::string, std::vector<mux::WindowInfo>> w;
    for (int i = 0; i < 8; ++i) {
      auto ws = windowsOf(32, 64);
      // 8 x 32 = 256 windows just pass the count limit, but 64 + 100 characters each make 41984,
      // over the 40960 of kSessionsBytes before any field name is added.
      for (auto& x : ws) x.Command = std::string(100, 'c');
      w["s" + std::to_string(i)] = ws;
    }
    heartbeat::windowLists(s, w, {});
    for (auto& x : s) EXPECT_TRUE(x.windowList.empty());
  }
}

TEST(HeartbeatLimits, AgentsAndSubagentTypes) {
  std::vector<PaneRecord> panes;
  // Built from pane 9 down to pane 0, so the result shows sorting by pane before the cut to eight:
  // panes 0 to 7 stay.
  for (int i = 9; i >= 0; --i) {
    PaneRecord p;
    p.id = "%" + std::to_string(i);
    p.pane = i;
    p.agent = "claude";
    p.state = "working";
    panes.push_back(p);
  }
  panes[0].phase = "subagents";
  panes[0].subagents = {{"a", "done", 0}, {"a", "done", 0}, {"b", "running", 50}, {"b", "running", 20}};
  panes[0].running = 2;
  panes[0].done = 2;
  auto agents = heartbeat::windowAgents(panes);
  ASSERT_EQ(agents.size(), 8u);
  EXPECT_EQ(agents.front().pane, 0);
  EXPECT_EQ(agents.back().pane, 7);
  EXPECT_FALSE(agents.front().subagents);
  auto types = heartbeat::subagentTypes(panes[0].subagents);
  ASSERT_EQ(types.size(), 2u);
  // "b" has running subagents and comes before "a", which is only done. Its since is the earlier
  // of 50 and 20.
  EXPECT_EQ(types[0].type, "b");
  EXPECT_EQ(types[0].since, 20);
  EXPECT_EQ(types[1].type, "a");
  EXPECT_EQ(types[1].done, 2);
  std::vector<Subagent> many;
  for (int i = 0; i < 12; ++i) many.push_back({std::string(1, char('a' + i)), "done", 0});
  EXPECT_EQ(heartbeat::subagentTypes(many).size(), 8u);
}

TEST(Telemetry, SwitchAndSettings) {
  auto lookupOf = [](std::map<std::string, std::string> env) {
    // env is captured by value because the returned lookup outlives the call.
    return [env](const char* k) -> std::optional<std::string> {
      auto it = env.find(k);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
  };
  EXPECT_TRUE(heartbeat::TelemetryOff(lookupOf({{"VARLITH_TELEMETRY", "  Off "}})));
  // Only the listed words switch telemetry off, and "disabled" is not one of them.
  EXPECT_FALSE(heartbeat::TelemetryOff(lookupOf({{"VARLITH_TELEMETRY", "disabled"}})));
  EXPECT_FALSE(heartbeat::TelemetryOff(lookupOf({})));
  EXPECT_FALSE(heartbeat::telemetryConfig(lookupOf({{"VARLITH_TELEMETRY_KEY", ""}}), "1.0"));
  EXPECT_FALSE(heartbeat::telemetryConfig(lookupOf({}), "1.0")) << "this build names no key";
  auto c = heartbeat::telemetryConfig(
      lookupOf({{"VARLITH_TELEMETRY_KEY", " k1 "}, {"VARLITH_TELEMETRY_URL", "https://t.example/ "}}), "");
  ASSERT_TRUE(c);
  // Key and URL lose their blanks, the URL also its closing slash, and an empty version becomes
  // "dev".
  EXPECT_EQ((*c)["appKey"], "k1");
  EXPECT_EQ((*c)["collectorUrl"], "https://t.example");
  EXPECT_EQ((*c)["appVersion"], "dev");
  // The off switch wins over a key that is present.
  EXPECT_FALSE(heartbeat::telemetryConfig(
      lookupOf({{"VARLITH_TELEMETRY", "0"}, {"VARLITH_TELEMETRY_KEY", "k1"}}), "1.0"));
}

}  // namespace
