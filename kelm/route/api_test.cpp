// /api/route and /api/relay on a real loopback server, with our own relay.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "kelm/base/files.hpp"
#include "kelm/relay/relay.hpp"
#include "kelm/relay/testrelay.hpp"
#include "kelm/route/api.hpp"
#include "kelm/testkit/served.hpp"
#include "kelm/testkit/testkit.hpp"

namespace {

using namespace kelm;
namespace fs = std::filesystem;

struct Api {
  std::string home = testkit::tempDir("kelm-routeapi");
  std::atomic<int> cycles{0};
  bool joined = false;
  std::shared_ptr<route::RouteAPI> api;
  std::unique_ptr<testkit::Served> served;
  Api() {
    route::RouteControl c;
    c.Home = home;
    c.Cycle = [this] { ++cycles; };
    c.Status = [] {
      route::TunnelStatus t;
      t.state = "up";
      t.url = "https://a-b.trycloudflare.com";
      t.pid = 9;
      return t;
    };
    c.TailnetOf = [this] {
      route::Tailnet t;
      t.joined = joined;
      return t;
    };
    api = std::make_shared<route::RouteAPI>(c);
    served = std::make_unique<testkit::Served>(api);
  }
  ~Api() { fs::remove_all(home); }
  std::pair<long, std::string> call(const std::string& method, const std::string& path, const std::string& body = "") {
    return served->answer(method, path, body);
  }
  std::string chosen() {
    auto c = route::Load(home);
    return c && *c ? (*c)->mode : "";
  }
};

TEST(RouteAPI, WithoutATunnel) {
  testkit::Served s(std::make_shared<route::RouteAPI>(std::nullopt));
  for (const char* p : {"/api/route", "/api/relay"}) {
    auto [status, body] = s.answer("GET", p);
    EXPECT_EQ(status, 409);
    EXPECT_EQ(body, R"({"error":"this share runs without a tunnel"})");
  }
}

TEST(RouteAPI, RouteChanges) {
  Api a;
  auto [st, body] = a.call("GET", "/api/route");
  EXPECT_EQ(st, 200);
  auto j = Json::parse(body);
  EXPECT_EQ(j["mode"], "cloudflare");
  EXPECT_EQ(j["tunnel"]["state"], "up");
  ASSERT_EQ(j["options"].size(), 4u);
  EXPECT_EQ(j["options"][0]["note"], "this machine is not on a tailnet");

  struct Case {
    std::string body;
    long status;
    std::string answer;
  };
  Case cases[] = {
      {R"({"mode":"cloud"})", 402,
       R"({"error":"varlith cloud comes with Premium, which is not available yet","plan":"premium"})"},
      {R"({"mode":"bogus"})", 400, R"({"error":"no route \"bogus\": tailscale, cloudflare, relay or cloud"})"},
      {R"({"mode":"relay"})", 400,
       R"({"error":"no relay set yet -- send {\"mode\": \"relay\", \"relay\": {\"server\", \"token\"}}"})"},
      {R"({"mode":"tailscale"})", 400, R"({"error":"this machine is not on a tailnet"})"},
      {"[1]", 400, R"({"error":"want {\"mode\": \"tailscale\" | \"cloudflare\" | \"relay\" | \"cloud\"}"})"},
      {R"({"mode":"cloudflare","pad":")" + std::string(5000, 'x') + "\"}", 400,
       R"({"error":"want {\"mode\": \"tailscale\" | \"cloudflare\" | \"relay\" | \"cloud\"}"})"},
  };
  for (const auto& c : cases) {
    auto [s, b] = a.call("PUT", "/api/route", c.body);
    EXPECT_EQ(s, c.status) << c.body.substr(0, 40);
    EXPECT_EQ(b, c.answer);
  }
  EXPECT_FALSE(fs::exists(route::Path(a.home)));

  a.joined = true;
  auto [ts, tb] = a.call("PUT", "/api/route", R"({"mode":"tailscale"})");
  EXPECT_EQ(ts, 200);
  EXPECT_EQ(Json::parse(tb)["tunnel"].dump(), R"({"state":"connecting"})");
  EXPECT_EQ(a.chosen(), "tailscale");
  EXPECT_TRUE(testkit::eventually([&] { return a.cycles == 1; }));

  auto [ms, mb] = a.call("POST", "/api/route");
  EXPECT_EQ(ms, 405);
  EXPECT_EQ(mb, R"({"error":"GET or PUT"})");
  EXPECT_EQ(a.served->call("PATCH", "/api/relay").header("Allow"), "GET, PUT, DELETE");
}

TEST(RouteAPI, RelayChangesAreCheckedAgainstTheRelay) {
  Api a;
  relay::TestRelay server("good");
  auto put = [&](const std::string& token) {
    return a.call("PUT", "/api/relay", Json{{"server", server.address()}, {"token", token}}.dump());
  };
  auto [bs, bb] = put("bad");
  EXPECT_EQ(bs, 400);
  Json refused{{"error", "the relay at " + server.address() + " does not know this token"}};
  EXPECT_EQ(bb, refused.dump());
  EXPECT_FALSE(fs::exists(relay::Path(a.home)));

  auto [gs, gb] = put("good");
  EXPECT_EQ(gs, 200);
  Json saved{{"mode", "relay"}, {"server", server.address()}, {"tunnel", {{"state", "connecting"}}}};
  EXPECT_EQ(gb, saved.dump());
  EXPECT_EQ(a.chosen(), "relay");
  EXPECT_TRUE(testkit::eventually([&] { return a.cycles == 1; }));

  // The route in force decides whether the server shows.
  ASSERT_TRUE(route::Save(a.home, "cloudflare"));
  EXPECT_EQ(Json::parse(a.call("GET", "/api/relay").second).count("server"), 0u);
  ASSERT_TRUE(route::Save(a.home, "relay"));
  auto [rs, rb] = a.call("PUT", "/api/route", R"({"mode":"relay"})");
  EXPECT_EQ(rs, 200);

  auto [ds, db] = a.call("DELETE", "/api/relay");
  EXPECT_EQ(ds, 200);
  EXPECT_EQ(a.chosen(), "cloudflare");
  EXPECT_FALSE(fs::exists(relay::Path(a.home)));
  ASSERT_TRUE(route::Save(a.home, "tailscale"));
  a.call("DELETE", "/api/relay");
  EXPECT_EQ(a.chosen(), "tailscale");
  // Every change asked for a cycle of the route child.
  EXPECT_TRUE(testkit::eventually([&] { return a.cycles == 4; }));
}

}  // namespace
