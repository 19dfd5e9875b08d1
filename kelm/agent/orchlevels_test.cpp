// The version answer names orchestration's levels when it is on, and why it
// is off otherwise; its paths reach the engine through the router.

#include <gtest/gtest.h>

#include "kelm/testkit/agent_router.hpp"
#include "kelm/mux/none.hpp"
#include "kelm/orch/adopter.hpp"
#include "kelm/orch/remote_workers.hpp"
#include "kelm/testkit/testkit.hpp"

using namespace kelm;
using namespace kelm::agent;

TEST(AgentOrchestration, LevelsOrWhyNot) {
  testkit::TempHome home;
  auto none = std::make_shared<mux::None>("bash");
  none->SetSession("main");

  ProxyOptions on;
  on.Mux = none;
  on.Orch = std::make_shared<orch::Adopter>(orch::AdoptOptions{});
  testkit::AgentRouter withOrch(on);
  auto v = Json::parse(withOrch.call("GET", "/api/version").body);
  EXPECT_EQ(v["orchEvents"], 1);
  EXPECT_FALSE(v.contains("noWorkers"));
  EXPECT_EQ(withOrch.answer("GET", "/api/orch/history"),
            (std::pair<long, std::string>{200, R"({"events":[],"runs":{}})"}));

  ProxyOptions off;
  off.Mux = none;
  off.OrchOff = "workers need tmux; this session runs none";
  testkit::AgentRouter without(off);
  v = Json::parse(without.call("GET", "/api/version").body);
  EXPECT_FALSE(v.contains("orchEvents"));
  EXPECT_EQ(v["noWorkers"], "workers need tmux; this session runs none");
  EXPECT_EQ(without.call("GET", "/api/orch/history").status, 404);
}

// Records behind a stamp (the hook states, orchestration's levels) are asked
// for only once it moved, and the answer after a move shows them.
TEST(AgentOrchestration, StampedRecordsShowInTheNextAnswer) {
  testkit::TempHome home;
  auto none = std::make_shared<mux::None>("bash");
  none->SetSession("main");
  std::map<std::string, std::string> states{{"claude", "none"}};
  uint64_t stamp = 1;
  int asked = 0;
  ProxyOptions po;
  po.Mux = none;
  po.Orch = std::make_shared<orch::Adopter>(orch::AdoptOptions{});
  po.HookStates = [&] {
    ++asked;
    return states;
  };
  po.HookSets = [&] { return Json{{"claude", {{"state", states["claude"]}}}}; };
  po.HookStamp = [&] { return stamp; };
  testkit::AgentRouter r(po);
  auto version = [&] { return Json::parse(r.call("GET", "/api/version").body); };

  Json v = version();
  EXPECT_EQ(v["hooks"], (Json{{"claude", "none"}}));
  EXPECT_EQ(v["acceptRemote"], false);
  int once = asked;
  EXPECT_EQ(version(), v);
  EXPECT_EQ(asked, once);

  states["claude"] = "installed";
  ++stamp;
  v = version();
  EXPECT_EQ(v["hooks"], (Json{{"claude", "installed"}}));
  EXPECT_EQ(v["hookSets"]["claude"]["state"], "installed");

  ASSERT_TRUE(orch::SetAcceptRemote(true));
  EXPECT_EQ(version()["acceptRemote"], true);
  ASSERT_TRUE(orch::SetAcceptRemote(false));
  EXPECT_EQ(version()["acceptRemote"], false);
}
