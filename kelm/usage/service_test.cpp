/*
 * Checks the alert bookkeeping, window names, HTTP answers and guard file against a temporary
 * home. The alert test is one running story on a fixed clock: each check depends on what the
 * earlier ones recorded, so its lines can't be reordered. The endpoint test uses a movable clock
 * and a read counter to observe the report cache without sleeping.
 */
#include "kelm/usage/service.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "kelm/base/files.hpp"
#include "kelm/base/format.hpp"
#include "kelm/testkit/served.hpp"
#include "kelm/testkit/testkit.hpp"
#include "kelm/usage/guard.hpp"
#include "kelm/usage/internal.hpp"

namespace kelm::usage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
// Divides evenly by the ten-minute bucket (3000000), which makes the keys easy to work out: one
// hour later is bucket 3000006.
const int64_t kServiceTestNowMs = 1'800'000'000'000;
const auto kServiceTestNow = system_clock::time_point(milliseconds(kServiceTestNowMs));

// One agent with one five-hour window. The profile matters where no account is set, as it then
// becomes part of the alert key.
Agent withWindow(double used, int64_t resetsAt, std::string profile = "") {
  Agent a;
  a.agent = "claude";
  a.state = "ok";
  a.observedAt = kServiceTestNowMs;
  a.profile = std::move(profile);
  a.windows.push_back(Window{"five_hour", "session", "", 300, used, resetsAt, false});
  return a;
}

TEST(UsageAlerts, EachCrossingOncePerPeriod) {
  testkit::TempUserHome user;
  Env env = DefaultEnv(user.path + "/.varlith");
  int64_t reset = kServiceTestNowMs + 3600000;
  Alerts alerts(env);
  // Joins the levels in the order returned, so a single string checks both how many crossings
  // there were and how they were sorted.
  auto levels = [](const std::vector<Crossing>& cs) {
    std::string s;
    for (const auto& c : cs) s += std::to_string(c.Level) + " ";
    return s;
  };
  EXPECT_EQ(levels(alerts.Check({withWindow(79.9, reset)}, kServiceTestNow)), "");
  // Below 80 nothing is recorded, so the map is unchanged and no file is written.
  EXPECT_FALSE(fs::exists(env.StateDir + "/usage/alerts.json"));
  EXPECT_EQ(levels(alerts.Check({withWindow(80, reset)}, kServiceTestNow)), "80 ");
  EXPECT_EQ(levels(alerts.Check({withWindow(85, reset)}, kServiceTestNow)), "");
  // The 95 key is new although the 80 key of this period is already there.
  EXPECT_EQ(levels(alerts.Check({withWindow(95, reset)}, kServiceTestNow)), "95 ");
  // A reset time that moves inside its 10-minute bucket is the same period;
  // a new period is told again.
  EXPECT_EQ(levels(alerts.Check({withWindow(96, reset + 60000)}, kServiceTestNow)), "");
  // Five hours on is bucket 3000036 instead of 3000006. Use is past both levels at once, and just
  // the higher one is told.
  EXPECT_EQ(levels(alerts.Check({withWindow(96, reset + 5 * 3600000)}, kServiceTestNow)), "95 ");
  // Quiet because telling 95 also marked 80 for this period.
  EXPECT_EQ(levels(alerts.Check({withWindow(81, reset + 5 * 3600000)}, kServiceTestNow)), "");
  // Two profiles without accounts are two; one account is one.
  Agent a = withWindow(90, reset, "a"), b = withWindow(90, reset, "b");
  // The keys differ in their profile part, and neither matches the empty profile used so far.
  EXPECT_EQ(levels(alerts.Check({a, b}, kServiceTestNow)), "80 80 ");
  a.account = b.account = AccountInfo{"feedfacefeedface", "", ""};
  // Both agents now make the same key. The first one records it and the second finds it within the
  // same check.
  EXPECT_EQ(levels(alerts.Check({a, b}, kServiceTestNow)), "80 ");
  // Highest first; a reset window is passed over.
  Agent two = withWindow(99, reset + 7200000);
  // At 85 this window crosses just the lower level, so it has to come after the 95 of the first
  // window.
  two.windows.push_back(Window{"seven_day", "weekly", "", 10080, 85, reset + 7200000, false});
  two.windows.push_back(Window{"spend_limit", "spend", "", 0, 99, 0, true});
  auto cs = alerts.Check({two}, kServiceTestNow);
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_EQ(cs[0].Level, 95);
  EXPECT_EQ(cs[1].window.id, "seven_day");

  // Across agents the file remembers; its keys read as the format says.
  auto saved = read_json(env.StateDir + "/usage/alerts.json");
  ASSERT_TRUE(saved);
  // The empty part between the bars is the profile, as this agent has neither profile nor account.
  // The value is the reset time itself, from which the entry's expiry is counted.
  EXPECT_EQ((*saved)["claude||five_hour|" + std::to_string((reset + 300000) / 600000) + "|80"], reset);
  // A second object on the same path stands for a restart: it knows the 95 of this period from the
  // file alone.
  Alerts again(env);
  EXPECT_EQ(levels(again.Check({withWindow(96, reset)}, kServiceTestNow)), "");
  // No reset time: kept 8 days after the crossing, then told again.
  EXPECT_EQ(levels(again.Check({withWindow(81, 0)}, kServiceTestNow)), "80 ");
  // The stamp is 7 days after the crossing and the sweep removes entries more than a day past it,
  // so one minute short of 8 days the entry still holds.
  EXPECT_EQ(levels(again.Check({withWindow(81, 0)}, kServiceTestNow + hours(24 * 8) - minutes(1))), "");
  // Past that the entry goes at the next check, and the one after tells again.
  EXPECT_EQ(levels(again.Check({}, kServiceTestNow + hours(24 * 8) + minutes(1))), "");
  // The empty check before this one is needed. Had it been given the window, the old entry would
  // have silenced it once more, because lookups come before the sweep.
  EXPECT_EQ(levels(again.Check({withWindow(81, 0)}, kServiceTestNow + hours(24 * 8) + minutes(1))), "80 ");
}

TEST(UsageAlerts, WindowNames) {
  for (auto [m, want] : std::vector<std::pair<int64_t, std::string>>{
           {300, "5-hour"}, {10080, "weekly"}, {1440, "1-day"}, {120, "2-hour"}, {90, "90-minute"}, {0, ""}, {-5, ""}})
    EXPECT_EQ(WindowName(m), want) << m;
}

// A service behind a test server, with a clock the test can move. Both hooks capture this, so the
// fixture must stay where it was built.
struct ServedUsage {
  testkit::TempUserHome user;
  Env env;
  int reads = 0;
  std::shared_ptr<Service> service;
  std::unique_ptr<testkit::Served> served;
  system_clock::time_point now = kServiceTestNow;
  ServedUsage() {
    env = DefaultEnv(user.path + "/.varlith");
    env.Now = [this] { return now; };
    // Counting the feed checks counts the reads of the files.
    env.ClaudeFeed = [this] { return ++reads, true; };
    // The options take a copy of env, so the hooks have to be set before this line to reach the
    // service. No crossing callback is needed, as the alert loop is not run here.
    service = std::make_shared<Service>(ServiceOptions{env, nullptr});
    served = std::make_unique<testkit::Served>(std::static_pointer_cast<httpd::Routes>(service));
  }
};

TEST(UsageService, AnswersTheReportAndTheGuard) {
  ServedUsage s;
  fs::create_directories(s.env.StateDir + "/usage");
  // A week 65 % used with half of it to go, and a five-hour window.
  int64_t weekReset = kServiceTestNowMs + 10080LL * 60000 / 2;
  Json feed{{"observedAt", kServiceTestNowMs},
            {"windows", Json::array({{{"id", "five_hour"}, {"kind", "session"}, {"minutes", 300}, {"usedPercent", 42.0},
                                      {"resetsAt", kServiceTestNowMs + 3600000}},
                                     {{"id", "seven_day"}, {"kind", "weekly"}, {"minutes", 10080}, {"usedPercent", 65.0},
                                      {"resetsAt", weekReset}}})}};
  // An empty config folder selects the feed file of the default one.
  ASSERT_TRUE(write_file_atomic(claudeFile(s.env.StateDir, ""), feed.dump(), 0600));
  auto [st, body] = s.served->answer("GET", "/api/usage");
  ASSERT_EQ(st, 200) << body;
  Json j = Json::parse(body);
  EXPECT_EQ(j["levels"], Json::parse("[80,95]"));
  ASSERT_EQ(j["agents"].size(), 1u);
  EXPECT_EQ(j["agents"][0]["source"], "statusline");
  EXPECT_FALSE(j["guard"]["on"].get<bool>());
  // 65% used leaves 35% with half the week to go, under the 40% named in the reason below, so the
  // weekly window decides the state. The five-hour window is just reported alongside.
  const Json& g = j["guard"]["agents"][0];
  EXPECT_EQ(g["state"], "stop");
  EXPECT_EQ(g["guarded"], true);
  EXPECT_EQ(g["reason"], "Claude's weekly limit is going faster than the week: 35% left with 50% of the week to go "
                         "(stops under 40%; resets " + localClock(weekReset, true) + "); the 5-hour window is 42% used and resets " +
                         localClock(kServiceTestNowMs + 3600000, false));
  // Two reads within 2 s are one.
  int before = s.reads;
  s.served->answer("GET", "/api/usage");
  EXPECT_EQ(s.reads, before);
  // Get compares against this same clock, so moving it 3 s passes the 2-second limit and forces
  // exactly one more read.
  s.now += seconds(3);
  s.served->answer("GET", "/api/usage");
  EXPECT_EQ(s.reads, before + 1);

  auto r = s.served->call("POST", "/api/usage", "{}");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.header("Allow"), "GET");
  EXPECT_EQ(r.body, "{\"error\":\"method not allowed\"}\n");
  r = s.served->call("DELETE", "/api/usage/guard");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.header("Allow"), "GET, PUT");
  EXPECT_EQ(r.header("cache-control"), "no-store");
  // Wrong type, missing member, null, not an object, cut-off JSON and blank text. The last two
  // fail in the parser and are turned into null, so they end in the same answer as the rest.
  for (std::string bad : {R"({"on":"yes"})", R"({})", R"({"on":null})", "[true]", "{\"on\":", " "}) {
    auto [code, text] = s.served->answer("PUT", "/api/usage/guard", bad);
    EXPECT_EQ(code, 400) << bad;
    EXPECT_EQ(text, R"({"error":"want {\"on\": true|false}"})") << bad;
  }
  // The body is checked before anything is written, so refused requests leave no guard file
  // behind.
  EXPECT_FALSE(fs::exists(guardPath(s.env)));
  // Text after the first JSON value is ignored, and the unknown member does not reach the file.
  auto [code, text] = s.served->answer("PUT", "/api/usage/guard", R"({"on":true,"other":1} trailing)");
  ASSERT_EQ(code, 200) << text;
  EXPECT_EQ(Json::parse(text)["on"], true);
  EXPECT_EQ(*read_file(guardPath(s.env)), "{\n  \"on\": true\n}\n");
  // The route matches its path exactly, so a trailing slash finds nothing.
  EXPECT_EQ(s.served->answer("GET", "/api/usage/").first, 404);
}

TEST(UsageGuardFile, KeepsTheLimits) {
  testkit::TempUserHome user;
  Env env = DefaultEnv(user.path + "/.varlith");
  fs::create_directories(env.StateDir + "/usage");
  // The limits are given with codex first, while the expected file has claude first: the rewrite
  // orders agents by name and keeps their numbers.
  ASSERT_TRUE(write_file_atomic(guardPath(env), R"({"on":true,"agents":{"codex":{"m":0.2,"floor":0.3},"claude":{"m":0,"floor":0.5}}})", 0600));
  ASSERT_TRUE(SetGuard(false, env));
  EXPECT_EQ(*read_file(guardPath(env)),
            "{\n  \"on\": false,\n  \"agents\": {\n    \"claude\": {\n      \"m\": 0.0,\n      \"floor\": 0.5\n    },\n"
            "    \"codex\": {\n      \"m\": 0.2,\n      \"floor\": 0.3\n    }\n  }\n}\n");
  auto c = ReadGuard(env);
  EXPECT_FALSE(c.On);
  EXPECT_EQ(c.Agents["codex"].Floor, 0.3);
  // A Codex record is judged too, but its loop is not the guard's to stop.
  Report rep;
  Agent codex;
  codex.agent = "codex";
  codex.state = "waiting";
  rep.agents.push_back(codex);
  // With the guard off the agents are still listed and judged. This one has no windows, hence
  // "nodata".
  Json status = GuardStatus(c, rep, system_clock::now());
  EXPECT_EQ(status.dump(), R"({"on":false,"agents":[{"agent":"codex","state":"nodata","reason":"no reading of its limits","m":0.2,"floor":0.3,"guarded":false}]})");
}

}  // namespace
}  // namespace kelm::usage
