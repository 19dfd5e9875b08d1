// POST /api/handover on a real loopback server: only the token admits, and
// only once.
#include <gtest/gtest.h>

#include <atomic>

#include "kelm/testkit/served.hpp"
#include "kelm/testkit/testkit.hpp"
#include "kelm/tunnel/handover.hpp"

namespace {

using namespace kelm;
using namespace kelm::tunnel;

const std::string kToken = "0123456789abcdef0123456789abcdef";

TEST(Handover, OnlyTheTokenAdmits) {
  auto h = std::make_shared<Handover>(kToken);
  testkit::Served s(h);
  std::string wrongByte = kToken;
  wrongByte.back() = '0';
  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    long status;
  };
  Case cases[] = {
      {"GET", {{"x-varlith-token", kToken}}, 405},
      {"POST", {}, 403},
      {"POST", {{"x-varlith-token", wrongByte}}, 403},
      {"POST", {{"x-varlith-token", kToken + "0"}}, 403},
      {"POST", {{"x-varlith-token", kToken}, {"x-forwarded-for", "203.0.113.9"}}, 403},
      {"POST", {{"x-varlith-token", kToken}, {"cf-connecting-ip", "203.0.113.9"}}, 403},
      {"POST", {{"x-varlith-token", kToken}, {"cf-ray", "1"}}, 403},
      {"POST", {{"x-varlith-token", kToken}, {"cf-access-jwt-assertion", "x"}}, 403},
      // No hook yet: the agent is not ready to hand over.
      {"POST", {{"x-varlith-token", kToken}}, 409},
  };
  for (const auto& c : cases) {
    auto r = s.call(c.method, "/api/handover?pid=1", "", c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << (c.headers.empty() ? "" : c.headers.back().first);
    EXPECT_EQ(r.body, c.status == 409 ? "{\"error\":\"not handing over\"}\n" : "{\"error\":\"not allowed\"}\n");
  }

  // An agent without a token never hands over.
  auto none = std::make_shared<Handover>("");
  none->install([] { return std::pair<HandoverInfo, std::function<void()>>{{}, nullptr}; });
  testkit::Served s2(none);
  EXPECT_EQ(s2.call("POST", "/api/handover", "", {{"x-varlith-token", ""}}).status, 403);
}

TEST(Handover, TheFirstGetsTheRecordTheSecond409) {
  auto h = std::make_shared<Handover>(kToken);
  std::atomic<int> finished{0}, hooked{0};
  h->install([&] {
    ++hooked;
    HandoverInfo i;
    i.pid = 42;
    i.tunnelPid = 43;
    i.url = "https://a-b.trycloudflare.com";
    i.session = "main";
    i.mux = "tmux";
    return std::pair<HandoverInfo, std::function<void()>>{i, [&] { ++finished; }};
  });
  testkit::Served s(h);
  auto r = s.call("POST", "/api/handover?pid=7", "", {{"x-varlith-token", kToken}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("cache-control"), "no-store");
  EXPECT_EQ(r.body, "{\"pid\":42,\"tunnelPid\":43,\"url\":\"https://a-b.trycloudflare.com\",\"session\":\"main\","
                    "\"mux\":\"tmux\"}\n");
  EXPECT_TRUE(testkit::eventually([&] { return finished == 1; }));
  auto again = s.call("POST", "/api/handover", "", {{"x-varlith-token", kToken}});
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, "{\"error\":\"not handing over\"}\n");
  EXPECT_EQ(hooked.load(), 1);
}

}  // namespace
