#include "kelm/usage/guard.hpp"

#include <gtest/gtest.h>

#include "kelm/base/files.hpp"
#include "kelm/base/format.hpp"
#include "kelm/testkit/testkit.hpp"

namespace kelm::usage {
namespace {

using namespace std::chrono;
const auto kNow = system_clock::time_point(milliseconds(1'800'000'000'000));
constexpr int64_t kWeek = 10080;

Agent record(double used, double timeLeft, int64_t age = 0) {
  Agent a;
  a.agent = "claude";
  a.state = "ok";
  a.observedAt = unix_millis(kNow) - age;
  a.windows.push_back({"seven_day", "weekly", "", kWeek, used, unix_millis(kNow) + int64_t(timeLeft * kWeek * 60000), false});
  return a;
}

TEST(Guard, LimitsFallBack) {
  GuardConfig c;
  c.Agents["claude"] = {0, 0};
  c.Agents["codex"] = {1.5, 1};
  c.Agents["x"] = {-0.1, 1.2};
  EXPECT_EQ(effectiveLimits(c, "claude").M, 0);
  EXPECT_EQ(effectiveLimits(c, "claude").Floor, 0.1);
  EXPECT_EQ(effectiveLimits(c, "codex").M, 0.1);
  EXPECT_EQ(effectiveLimits(c, "codex").Floor, 1);
  EXPECT_EQ(effectiveLimits(c, "x").M, 0.1);
  EXPECT_EQ(effectiveLimits(c, "x").Floor, 0.1);
  EXPECT_EQ(effectiveLimits(c, "none").M, 0.1);
}

TEST(Guard, Judging) {
  auto go = Judge(kNow, 0.1, 0.1, record(55, 0.5));
  EXPECT_FALSE(go.Stop);
  EXPECT_FALSE(go.NoData);
  auto fast = Judge(kNow, 0.1, 0.1, record(65, 0.5));
  EXPECT_TRUE(fast.Stop);
  EXPECT_NE(fast.Reason.find("Claude's weekly limit is going faster than the week: 35% left with 50% of the week to go "
                             "(stops under 40%; resets "),
            std::string::npos)
      << fast.Reason;
  auto out = Judge(kNow, 0.1, 0.1, record(95, 0.02));
  EXPECT_TRUE(out.Stop);
  EXPECT_NE(out.Reason.find("nearly out: 5% left, under the floor of 10% (resets "), std::string::npos) << out.Reason;
  auto old = Judge(kNow, 0.1, 0.1, record(95, 0.02, 61 * 60000));
  EXPECT_TRUE(old.NoData);
  EXPECT_EQ(old.Reason, "the last reading is 1h1m0s old");
  Agent two = record(40, 0.5);
  two.profile = "work";
  two.windows.push_back({"w2", "weekly", "", kWeek, 70, two.windows[0].resetsAt, false});
  two.windows.push_back({"five_hour", "session", "", 300, 12, unix_millis(kNow) + 3600000, false});
  auto v = Judge(kNow, 0.1, 0.1, two);
  EXPECT_TRUE(v.Stop);
  EXPECT_TRUE(v.Reason.starts_with("Claude (work)'s weekly limit is going faster than the week: 30% left")) << v.Reason;
  EXPECT_NE(v.Reason.find("; the 5-hour window is 12% used and resets "), std::string::npos) << v.Reason;
  Agent none = record(40, 0.5);
  none.windows[0].kind = "session";
  EXPECT_EQ(Judge(kNow, 0.1, 0.1, none).Reason, "no weekly window");
}

TEST(Guard, ReadsTheFilesAndCountsPassedResets) {
  testkit::TempUserHome home;
  Env env = DefaultEnv(home.path);
  env.Now = [] { return kNow; };
  EXPECT_FALSE(ReadGuard(env).On);
  ASSERT_TRUE(make_dirs(home.path + "/usage", 0700));
  ASSERT_TRUE(write_json(home.path + "/usage/guard.json", Json{{"on", true}, {"agents", {{"claude", {{"m", 0}, {"floor", 0}}}}}}));
  auto c = ReadGuard(env);
  EXPECT_TRUE(c.On);
  EXPECT_EQ(effectiveLimits(c, "claude").M, 0);
  int64_t now = unix_millis(kNow);
  Json feed{{"observedAt", now},
            {"windows", Json::array({{{"id", "seven_day"}, {"kind", "weekly"}, {"minutes", kWeek}, {"usedPercent", 99.0},
                                      {"resetsAt", now + 3600000}}})}};
  ASSERT_TRUE(write_json(home.path + "/usage/claude-default.json", feed));
  auto v = GuardFor(c, "claude", "", env);
  EXPECT_TRUE(v.Stop) << v.Reason;
  EXPECT_TRUE(GuardFor(c, "claude", "work", env).NoData);
  EXPECT_EQ(GuardFor(c, "claude", "work", env).Reason, "no reading of its limits");
  feed["windows"][0]["resetsAt"] = now - 1;
  ASSERT_TRUE(write_json(home.path + "/usage/claude-default.json", feed));
  v = GuardFor(c, "claude", "", env);
  EXPECT_FALSE(v.Stop);
  EXPECT_EQ(v.Left, 1);
  // A newer poll of the same folder wins over the feed.
  feed["windows"][0]["resetsAt"] = now + 3600000;
  Json poll = feed;
  poll["agent"] = "claude";
  poll["observedAt"] = now + 1;
  poll["windows"][0]["usedPercent"] = 10.0;
  feed["observedAt"] = now;
  ASSERT_TRUE(write_json(home.path + "/usage/claude-default.json", feed));
  ASSERT_TRUE(write_json(home.path + "/usage/poll-claude-default.json", poll));
  auto recs = readClaude(env);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].source, "poll");
}

}  // namespace
}  // namespace kelm::usage
