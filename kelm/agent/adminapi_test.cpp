// The hooks, upgrade and release-notes paths through the router, and what the
// version answer takes from them.

#include <gtest/gtest.h>

#include "kelm/admin/admin.hpp"
#include "kelm/testkit/agent_router.hpp"
#include "kelm/mux/none.hpp"
#include "kelm/testkit/testkit.hpp"

using namespace kelm;
using namespace kelm::agent;

TEST(AgentAdmin, VersionAnswerAndPaths) {
  testkit::TempUserHome user("kelm-agentadmin");
  auto none = std::make_shared<mux::None>("bash");
  none->SetSession("main");
  ProxyOptions po;
  po.Mux = none;
  admin::AdminOptions ao;
  ao.Version = "0.5.0";
  ao.Machine = [] {
    upgrade::Machine m;
    m.Version = "0.5.0";
    m.Installed = true;
    m.Exe = "/usr/local/bin/kelm";
    return m;
  };
  ao.Alive = [](int) { return true; };
  po.Admin = std::make_shared<admin::Admin>(ao);
  po.Services.push_back(std::make_shared<admin::WhatsNew>(
      "0.5.0", [](std::chrono::milliseconds) -> Result<admin::WhatsNew::Releases> { return admin::WhatsNew::Releases{}; }));
  testkit::AgentRouter s(po);

  auto body = s.call("GET", "/api/version").body;
  auto v = Json::parse(body);
  // The upgrade record keeps its own order inside the sorted answer.
  EXPECT_NE(body.find(R"("upgrade":{"can":true,"available":false,"channel":"stable"})"), std::string::npos) << body;
  EXPECT_EQ(v["hooksAuto"], false);
  std::vector<std::string> keys;
  for (auto& [k, val] : v.items()) keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));

  // An upgrade under way shows in the next answer.
  ASSERT_TRUE(make_dirs(std::getenv("VARLITH_HOME")));
  ASSERT_TRUE(write_file_atomic(upgrade::Path(), R"({"id":"00aa11bb22cc33dd","state":"downloading","pid":4242})"));
  v = Json::parse(s.call("GET", "/api/version").body);
  EXPECT_EQ(v["upgrade"]["running"], true) << v.dump();

  EXPECT_EQ(s.answer("GET", "/api/upgrade").second,
            R"({"id":"00aa11bb22cc33dd","state":"downloading","pid":4242,"current":"0.5.0","channel":"stable"})");
  EXPECT_EQ(s.answer("GET", "/api/whatsnew"), (std::pair<long, std::string>{200, R"({"version":"0.5.0","releases":[]})"}));
  EXPECT_EQ(s.call("POST", "/api/whatsnew").status, 404);
  // A page of another site is refused by the router already, in JSON.
  auto r = s.call("POST", "/api/hooks/auto", R"({"auto":false})", {{"origin", "https://evil.example"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "{\"error\":\"cross-origin request refused\"}\n");
  EXPECT_EQ(Json::parse(s.call("GET", "/api/hooks").body).value("auto", false), true);
}
