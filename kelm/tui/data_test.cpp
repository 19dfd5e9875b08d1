// The poll against a stand-in agent: what each cycle asks, how failures land
// in the snapshot, and the full cycle every fifth.

#include "kelm/tui/data.hpp"

#include <gtest/gtest.h>

#include "kelm/state/state.hpp"
#include "kelm/testkit/testkit.hpp"
#include "kelm/tui/app.hpp"
#include "kelm/tui/standin_test.hpp"

namespace kelm::tui {
namespace {

TEST(Fetch, ErrorsComeFromTheAnswer) {
  StandIn a;
  a.quiet();
  Client c(a.port(), "token");
  a.set("/api/sessions", {{"error", "boom"}}, 500);
  auto s = fetch(c, nullptr, true);
  ASSERT_TRUE(s->err);
  EXPECT_EQ(s->err->message(), "boom");
  EXPECT_EQ(s->version.hostname, "pc1");  // the rest of the cycle still ran
  a.setRaw("/api/sessions", "not json", 404);
  EXPECT_EQ(fetch(c, nullptr, false)->err->message(), "404 Not Found");
  a.set("/api/sessions", {{"error", ""}}, 502);
  EXPECT_EQ(fetch(c, nullptr, false)->err->message(), "502 Bad Gateway");
  a.setRaw("/api/sessions", "[]");
  EXPECT_FALSE(fetch(c, nullptr, false)->err);
  EXPECT_EQ(a.count("GET /api/sessions"), 4);
}

// A share started again answers on another port with another token: the
// client finds it through the share's record, as every client does, and its
// copies (the views' tasks) with it.
TEST(Fetch, AShareStartedAgainIsFoundThroughItsRecord) {
  testkit::TempHome home;
  auto before = std::make_unique<StandIn>();
  before->quiet();
  state::Agent rec;
  rec.pid = 1;
  rec.port = before->port();
  rec.token = "token";
  ASSERT_TRUE(state::Write(rec));
  Client c(before->port(), "token");
  c.followRecord(shareRecord);
  Client copy = c;
  EXPECT_FALSE(fetch(c, nullptr, false)->err);

  StandIn after;
  after.quiet();
  after.set("/api/version", {{"hostname", "pc1-again"}});
  before.reset();
  rec.port = after.port();
  rec.token = "new-token";
  ASSERT_TRUE(state::Write(rec));
  auto s = fetch(c, nullptr, false);
  EXPECT_FALSE(s->err) << s->err->message();
  EXPECT_EQ(s->version.hostname, "pc1-again");
  EXPECT_EQ(after.count("GET /api/sessions"), 1);
  EXPECT_TRUE(copy.json("GET", "/api/version"));
  EXPECT_EQ(after.count("GET /api/version"), 2);
}

TEST(Fetch, AsksPerSessionWithTheNameEscaped) {
  StandIn a;
  a.quiet("a b&c");
  Client c(a.port(), "token");
  auto s = fetch(c, nullptr, false);
  EXPECT_EQ(a.count("GET /api/windows?session=a+b%26c"), 1);
  EXPECT_EQ(a.count("GET /api/panes?session=a+b%26c"), 1);
  EXPECT_EQ(a.count("GET /api/machines"), 0);
  ASSERT_EQ(s->windows.at("a b&c").size(), 1u);
  EXPECT_EQ(s->panes.at("a b&c")[0].id, "%1");
  // A failed request stores an empty list under the name.
  a.set("/api/windows", {{"error", "gone"}}, 404);
  EXPECT_TRUE(fetch(c, nullptr, false)->windows.at("a b&c").empty());
}

TEST(Fetch, FullCyclesAndWhatLivesBetweenThem) {
  StandIn a;
  a.quiet();
  a.set("/api/windows",
        Json::array({{{"index", 0}, {"id", "@1"}, {"repo", "me/app"}}, {{"index", 1}, {"id", "@2"}, {"repo", ""}}}));
  a.set("/api/machines", Json::array({{{"slug", "pc2"}, {"name", "desk"}}}));
  a.set("/api/actions", {{"state", "ok"}, {"repo", "me/app"}, {"runs", Json::array({{{"id", 7}}})}});
  Client c(a.port(), "token");
  auto first = fetch(c, nullptr, true);
  EXPECT_EQ(a.count("GET /api/actions?limit=10&pane=%251"), 1);
  EXPECT_EQ(a.count("GET /api/actions"), 1);
  ASSERT_EQ(first->ci.count("work|0"), 1u);
  ASSERT_EQ(first->machines.size(), 1u);

  a.set("/api/machines", {{"error", "signed out"}}, 503);
  a.set("/api/actions", {{"error", "rate limited"}}, 503);
  auto quiet = fetch(c, first, false);
  EXPECT_EQ(quiet->machines.size(), 1u);
  EXPECT_EQ(quiet->ci.count("work|0"), 1u);
  auto full = fetch(c, quiet, true);
  EXPECT_EQ(full->machines[0].slug, "pc2");  // a failed list keeps the old one
  EXPECT_TRUE(full->ci.empty());             // a failed CI request drops its entry
  a.set("/api/actions", {{"state", "no-auth"}});
  EXPECT_TRUE(fetch(c, first, true)->ci.empty());
}

TEST(Fetch, EveryRefreshIsACycleAndEveryFifthIsFull) {
  StandIn a;
  a.quiet();
  App app(a.port(), "token", "work", "/bin/false");
  app.snap = fetch(app.c, nullptr, true);
  app.spawn([&app](std::stop_token st) { app.fetchLoop(st); });
  for (int i = 1; i <= 10; ++i) {
    while (!app.refresh.tryPush(1)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::optional<SnapPtr> s;
    ASSERT_TRUE(testkit::eventually([&] { return (s = app.snaps.tryPop()).has_value(); })) << i;
  }
  app.stopTasks();
  EXPECT_EQ(a.count("GET /api/sessions"), 11);
  int machines = 0;
  for (const auto& l : a.log()) machines += l == "GET /api/machines";
  EXPECT_EQ(machines, 3);  // the first fetch, then cycles 5 and 10
}

}  // namespace
}  // namespace kelm::tui
