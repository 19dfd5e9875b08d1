// The version answer names orchestration's levels when it is on, and why it
// is off otherwise; its paths reach the engine through the router.

#include <gtest/gtest.h>

#include "kelm/testkit/agent_router.hpp"
#include "kelm/mux/none.hpp"
#include "kelm/orch/adopter.hpp"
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
