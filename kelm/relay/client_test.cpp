// The relay child against our own relay on loopback: a visitor's request
// reaches a real HTTP server through one multiplexed stream.
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <thread>

#include "kelm/base/http_client.hpp"
#include "kelm/relay/relay.hpp"
#include "kelm/relay/testrelay.hpp"
#include "kelm/testkit/served.hpp"
#include "kelm/testkit/testkit.hpp"

namespace {

using namespace kelm;
using namespace std::chrono_literals;


TEST(RelayClient, VisitorsReachTheTargetThroughTheRelay) {
  testkit::Served target([](httpd::ResponseWriter& w, httpd::Request& r) {
    if (r.path == "/healthz") return httpd::text(w, 200, "ok");
    if (r.path == "/echo") return httpd::text(w, 200, r.body);
    httpd::text(w, 404, "not found");
  });
  relay::TestRelay server("good");
  std::FILE* out = std::tmpfile();
  std::string to = "127.0.0.1:" + std::to_string(target.server->port());
  auto done = std::async(std::launch::async, [&] { return relay::Run(server.address(), " good ", to, out); });
  auto machine = server.machine(20s);
  ASSERT_TRUE(machine);
  EXPECT_TRUE(testkit::eventually([&] { return testkit::fileText(out) == "relay url: " + server.publicURL() + "\n"; }))
      << testkit::fileText(out);

  // Several visitors at once, one with a body larger than a window.
  std::string big(700 * 1024, 'b');
  std::vector<std::future<Result<kelm::http::Response>>> visits;
  for (int i = 0; i < 8; ++i)
    visits.push_back(std::async(std::launch::async, [&, i] {
      kelm::http::Request req;
      req.method = i == 0 ? "POST" : "GET";
      req.url = server.publicURL() + (i == 0 ? "/echo" : "/healthz");
      if (i == 0) req.body = big;
      req.timeout = 30s;
      return kelm::http::send(req);
    }));
  for (int i = 0; i < 8; ++i) {
    auto r = visits[std::size_t(i)].get();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, i == 0 ? big : "ok");
  }

  // A visitor whose target is gone is closed; the rest go on.
  machine->close();
  auto ended = done.get();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().message().starts_with("the relay connection closed: ")) << ended.error().message();
  std::fclose(out);
}

TEST(RelayClient, RefusalsInTheRelaysWords) {
  relay::TestRelay server("good");
  std::FILE* out = std::tmpfile();
  auto bad = relay::Run(server.address(), "wrong", "127.0.0.1:1", out);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "the relay at " + server.address() + " does not know this token");
  EXPECT_EQ(relay::Check(server.address(), "wrong").error().message(), bad.error().message());

  server.announce(false);
  auto notRelay = relay::Run(server.address(), "good", "127.0.0.1:1", out);
  ASSERT_FALSE(notRelay);
  EXPECT_EQ(notRelay.error().message(), server.address() + " answered, but not as a varlith relay");
  EXPECT_EQ(testkit::fileText(out), "");
  std::fclose(out);
}

}  // namespace
