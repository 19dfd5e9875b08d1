// Two agents of one kelm home replacing the quick prompts at once: each
// round's two replacements name the same version, and exactly one wins.
#include <gtest/gtest.h>

#include <thread>

#include "kelm/base/files.hpp"
#include "kelm/base/http_client.hpp"
#include "kelm/testkit/agent_process.hpp"

namespace {

using kelm::Json;

// A request that could not be sent gives a default Response, which then fails the caller's check
// of the statuses.
kelm::http::Response put(const std::string& url, int64_t base, const std::string& text) {
  kelm::http::Request r;
  r.method = "PUT";
  r.url = url;
  r.headers = {{"content-type", "application/json"}, {"if-match", "\"" + std::to_string(base) + "\""}};
  r.body = Json{{"prompts", Json::array({Json{{"id", "p"}, {"text", text}}})}}.dump();
  auto res = kelm::http::send(r);
  return res ? *res : kelm::http::Response{};
}

TEST(QuickRun, TwoAgentsOfOneHomeNeverBothWin) {
  kelm::testkit::AgentProcess a(KELM_BIN);
  a.start({}, "one");
  // Given the first agent's directory, so that both work on the same quick.json.
  kelm::testkit::AgentProcess b(KELM_BIN, a.dir);
  b.start({}, "two");
  // The round number is also the version both replacements name: round 0 names 0 and leaves
  // version 1, which round 1 then names.
  for (int64_t round = 0; round < 15; ++round) {
    kelm::http::Response ra, rb;
    std::thread ta([&] { ra = put(a.url("/api/quick"), round, "from a " + std::to_string(round)); });
    std::thread tb([&] { rb = put(b.url("/api/quick"), round, "from b " + std::to_string(round)); });
    ta.join();
    tb.join();
    // Sorted because either agent may win; the check asks only for one 200 and one 409.
    std::vector<long> statuses{ra.status, rb.status};
    std::sort(statuses.begin(), statuses.end());
    ASSERT_EQ(statuses, (std::vector<long>{200, 409})) << "round " << round << ": " << ra.body << " | " << rb.body;
    const auto& won = ra.status == 200 ? ra : rb;
    const auto& lost = ra.status == 200 ? rb : ra;
    auto w = kelm::parse_json(won.body), l = kelm::parse_json(lost.body);
    ASSERT_TRUE(w && l) << won.body << " | " << lost.body;
    EXPECT_EQ((*w)["version"], round + 1);
    EXPECT_EQ((*l)["error"], "changed on the machine");
    // The 409 must carry the complete winning list, not just its version.
    EXPECT_EQ((*l)["quick"], *w) << "the loser is shown the list that won";
    // The file is read past both agents, to show that the losing text did not overwrite the
    // winning one.
    auto saved = kelm::read_json(a.home + "/quick.json");
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved)["prompts"][0]["text"], (*w)["prompts"][0]["text"]);
  }
}

}  // namespace
