// The agent's routes to the outside as a whole program: a script that answers
// as cloudflared's quick tunnel does, our own relay on loopback, and the
// handover of a running route child to a successor agent.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <functional>
#include <thread>

#include <re2/re2.h>

#include "kelm/base/files.hpp"
#include "kelm/base/http_client.hpp"
#include "kelm/proc/proc.hpp"
#include "kelm/relay/relay.hpp"
#include "kelm/relay/testrelay.hpp"
#include "kelm/route/route.hpp"
#include "kelm/testkit/agent_process.hpp"

namespace {

using namespace kelm;
using namespace std::chrono_literals;

const std::string kRouteToken = "0123456789abcdef0123456789abcdef";

// Prints what `cloudflared tunnel --url <address>` prints around the address
// lines the agent looks for (the service's own API address first), then runs
// until it is stopped.
const char* kCloudflared = R"(#!/bin/sh
echo "2026-12-16T00:00:00Z INF Requesting new quick Tunnel on https://api.trycloudflare.com..."
echo "2026-12-16T00:00:01Z INF +--------------------------------------------------------------------------------------------+"
echo "2026-12-16T00:00:01Z INF |  Your quick Tunnel has been created! Visit it at (it may take some time to be reachable):  |"
echo "2026-12-16T00:00:01Z INF |  https://kelm-test-$$.trycloudflare.com                                                |"
echo "2026-12-16T00:00:01Z INF +--------------------------------------------------------------------------------------------+"
echo "2026-12-16T00:00:01Z INF Settings: map[url:$3]"
exec sleep 600
)";

http::Response routeCall(const std::string& method, const std::string& url, const std::string& body = "",
                    bool withToken = true) {
  http::Request r;
  r.method = method;
  r.url = url;
  r.body = body;
  if (withToken) r.headers = {{"x-varlith-token", kRouteToken}};
  if (!body.empty()) r.headers.emplace_back("content-type", "application/json");
  r.timeout = 30s;
  auto res = http::send(r);
  return res ? *res : http::Response{};
}

Json tunnelOf(testkit::AgentProcess& a) {
  auto r = routeCall("GET", a.url("/api/tunnel"));
  auto j = parse_json(r.body);
  return j ? *j : Json{{"answer", r.status}, {"body", r.body}};
}

// Polls the agent's tunnel until it is as wanted, for up to a minute.
Json waitTunnel(testkit::AgentProcess& a, const std::string& what, const std::function<bool(const Json&)>& want) {
  Json t;
  for (int i = 0; i < 600; ++i) {
    t = tunnelOf(a);
    if (want(t)) return t;
    std::this_thread::sleep_for(100ms);
  }
  a.waitFor(RE2("$^"), 1s);  // what it printed meanwhile
  ADD_FAILURE() << "tunnel never " << what << ": " << t.dump() << "\n" << a.out;
  return t;
}

Json waitState(testkit::AgentProcess& a, const std::string& state) {
  return waitTunnel(a, state, [&](const Json& t) { return t.value("state", "") == state; });
}

void withStandIn(testkit::AgentProcess& a) { ASSERT_TRUE(write_file_atomic(a.path + "/cloudflared", kCloudflared, 0755)); }

void killChild(const Json& t) {
  if (t.contains("pid")) ::kill(t["pid"].get<int>(), SIGKILL);
}

TEST(AgentRoute, QuickTunnelUpDownAndRestarted) {
  testkit::AgentProcess a(KELM_BIN);
  withStandIn(a);
  a.startArgs({"--port", "0", "--session", "s1", "--tunnel", "--token", kRouteToken});
  Json up = waitState(a, "up");
  int pid = up.value("pid", 0);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(up["url"], "https://kelm-test-" + std::to_string(pid) + ".trycloudflare.com");
  auto v = parse_json(routeCall("GET", a.url("/api/version")).body);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["route"], 1);
  EXPECT_EQ((*v)["relay"], 1);

  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // The restart comes a second later: on a loaded machine a poll may first
  // see the new child, and the log below still shows the tunnel went down.
  auto restarted = [&](const Json& t) { return t.value("state", "") == "up" && t.value("pid", 0) != pid; };
  Json down = waitTunnel(a, "down or restarted", [&](const Json& t) { return t.value("state", "") == "down" || restarted(t); });
  if (down.value("state", "") == "down") {
    EXPECT_GT(down.value("downSince", int64_t(0)), 0);
    EXPECT_EQ(down.count("pid"), 0u);
  }
  Json again = waitTunnel(a, "restarted", restarted);
  EXPECT_TRUE(a.waitFor(RE2("cloudflared restarted"), 10s)) << a.out;
  std::string log = a.out;
  std::string downLine = "  cloudflared (pid " + std::to_string(pid) + ") exited: signal: killed -- tunnel down after ";
  EXPECT_NE(log.find(downLine), std::string::npos) << log;
  EXPECT_NE(log.find("  starting cloudflared in 1s (attempt 1)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("  cloudflared restarted (pid " + std::to_string(again.value("pid", 0)) + ")\n"),
            std::string::npos);
  // The child's own output reaches the agent's log, where `kelm` finds the address.
  EXPECT_NE(log.find("Your quick Tunnel has been created!"), std::string::npos);
  EXPECT_EQ(route::FindTunnelURL(log), up["url"]);

  ASSERT_EQ(::kill(a.proc.pid(), SIGTERM), 0);
  EXPECT_EQ(a.exitCode(), 0);
  // The stop takes the route child with it.
  EXPECT_TRUE(testkit::eventually([&] { return proc::Probe(again.value("pid", 0)) != proc::kAlive; }));
  a.cleanUp();
}

TEST(AgentRoute, VisitorsThroughOurRelay) {
  relay::TestRelay server("relay-token");
  testkit::AgentProcess a(KELM_BIN);
  ASSERT_TRUE(relay::Save(a.home, server.address(), "relay-token"));
  a.startArgs({"--port", "0", "--session", "s1", "--tunnel", "--token", kRouteToken});
  Json up = waitState(a, "up");
  EXPECT_EQ(up["url"], server.publicURL());
  EXPECT_TRUE(a.waitFor(RE2(RE2::QuoteMeta("relay url: " + server.publicURL() + "\n")), 10s)) << a.out;

  auto visit = routeCall("GET", server.publicURL() + "/healthz", "", false);
  EXPECT_EQ(visit.status, 200);
  EXPECT_EQ(visit.body, "ok");
  // A visitor arrives from loopback: the token still decides.
  EXPECT_NE(routeCall("GET", server.publicURL() + "/api/version", "", false).status, 200);
  EXPECT_EQ(routeCall("POST", server.publicURL() + "/api/handover", "", false).status, 403);

  auto bad = routeCall("PUT", a.url("/api/relay"), Json{{"server", server.address()}, {"token", "wrong"}}.dump());
  EXPECT_EQ(bad.status, 400);
  Json refused{{"error", "the relay at " + server.address() + " does not know this token"}};
  EXPECT_EQ(bad.body, refused.dump() + "\n");
  auto route = parse_json(routeCall("GET", a.url("/api/route")).body);
  ASSERT_TRUE(route);
  EXPECT_EQ((*route)["mode"], "relay");
  EXPECT_EQ((*route)["options"][2]["server"], server.address());
  killChild(tunnelOf(a));
  a.cleanUp();
}

// Wrong logins, each naming a new visitor address; the answers in order.
std::vector<long> rotatingLogins(const std::string& base, int n, const std::string& prefix = "198.51.100.") {
  std::vector<long> got;
  for (int i = 0; i < n; ++i) {
    http::Request r;
    r.method = "POST";
    r.url = base + "/login";
    r.body = "token=wrong&next=%2F";
    r.headers = {{"content-type", "application/x-www-form-urlencoded"},
                 {"cf-connecting-ip", prefix + std::to_string(i % 250 + 1)},
                 {"x-forwarded-for", "192.0.2." + std::to_string(i % 250 + 1)}};
    r.timeout = 30s;
    auto res = http::send(r);
    got.push_back(res ? res->status : 0);
  }
  return got;
}

// The lockout begins at the fifth wrong attempt, whatever address each named.
void throttledAsOne(const std::vector<long>& got) {
  ASSERT_EQ(got.size(), 50u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(got[i], 401) << "attempt " << i + 1;
  EXPECT_EQ(got[5], 429);
  EXPECT_GE(std::count(got.begin(), got.end(), 429), 20);
}

TEST(AgentRoute, ARotatingVisitorAddressMeetsTheThrottle) {
  testkit::AgentProcess a(KELM_BIN);
  withStandIn(a);
  a.startArgs({"--port", "0", "--session", "s1", "--tunnel", "--token", kRouteToken});
  waitState(a, "up");
  // cloudflared is pointed at an origin of its own, not at the web port.
  std::string origin;
  ASSERT_TRUE(a.waitFor(RE2(R"(Settings: map\[url:http://127\.0\.0\.1:(\d+)\])"), 10s, &origin)) << a.out;
  ASSERT_NE(std::stoi(origin), a.port);
  std::string edge = "http://127.0.0.1:" + origin;
  EXPECT_EQ(routeCall("GET", edge + "/healthz", "", false).body, "ok");

  // Cloudflare's edge writes each visitor's address: there they are told apart.
  auto one = rotatingLogins(edge, 6, "203.0.113.");
  EXPECT_EQ(std::count(one.begin(), one.end(), 401), 6);
  for (int i = 0; i < 5; ++i) (void)rotatingLogins(edge, 1, "192.0.2.");
  EXPECT_EQ(rotatingLogins(edge, 1, "192.0.2.")[0], 429);
  EXPECT_EQ(rotatingLogins(edge, 1, "203.0.113.")[0], 401) << "one visitor's lockout is not another's";

  // A local program writes whatever it likes into the header: it is not believed.
  throttledAsOne(rotatingLogins(a.url(""), 50));
  killChild(tunnelOf(a));
  a.cleanUp();
}

TEST(AgentRoute, ARotatingVisitorAddressThroughTheRelayMeetsTheThrottle) {
  relay::TestRelay server("relay-token");
  testkit::AgentProcess a(KELM_BIN);
  ASSERT_TRUE(relay::Save(a.home, server.address(), "relay-token"));
  a.startArgs({"--port", "0", "--session", "s1", "--tunnel", "--token", kRouteToken});
  waitState(a, "up");
  throttledAsOne(rotatingLogins(server.publicURL(), 50));
  killChild(tunnelOf(a));
  a.cleanUp();
}

TEST(AgentRoute, HandoverKeepsTheAddressAndTheChild) {
  testkit::AgentProcess a(KELM_BIN);
  withStandIn(a);
  a.startArgs({"--port", "0", "--session", "s1", "--tunnel", "--token", kRouteToken});
  Json up = waitState(a, "up");
  int child = up.value("pid", 0);
  std::string url = up.value("url", "");

  EXPECT_EQ(routeCall("GET", a.url("/api/handover")).status, 405);
  auto first = routeCall("POST", a.url("/api/handover?pid=1"));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.header("cache-control"), "no-store");
  auto info = parse_json(first.body);
  ASSERT_TRUE(info);
  std::vector<std::string> keys;
  for (auto& [k, v] : info->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"pid", "tunnelPid", "url", "session", "mux"}));
  EXPECT_EQ((*info)["pid"], a.proc.pid());
  EXPECT_EQ((*info)["tunnelPid"], child);
  EXPECT_EQ((*info)["url"], url);
  EXPECT_EQ((*info)["session"], "s1");
  EXPECT_EQ((*info)["mux"], "tmux");
  // A second call finds the agent leaving: never a second handover.
  auto second = routeCall("POST", a.url("/api/handover"));
  EXPECT_NE(second.status, 200);
  if (second.status != 0) {
    EXPECT_EQ(second.status, 409);
  }

  EXPECT_EQ(a.exitCode(), 0);
  EXPECT_TRUE(a.waitFor(RE2("handing over to a newer agent"), 5s)) << a.out;
  EXPECT_EQ(a.out.find("ttyd exited"), std::string::npos);
  EXPECT_EQ(proc::Probe(child), proc::kAlive);

  testkit::AgentProcess b(KELM_BIN, a.dir);
  b.startArgs({"--port", std::to_string(a.port), "--session", "s1", "--token", kRouteToken, "--takeover", "--adopt-tunnel",
           std::to_string(child), "--tunnel-url", url});
  EXPECT_EQ(b.port, a.port);
  Json kept = waitState(b, "up");
  EXPECT_EQ(kept["url"], url);
  EXPECT_EQ(kept["pid"], child);
  std::string takenOver = "  tunnel " + url + " (taken over: cloudflared pid " + std::to_string(child) + ")\n";
  EXPECT_TRUE(b.waitFor(RE2(RE2::QuoteMeta(takenOver)), 10s)) << b.out;

  // When the adopted child ends, the successor starts one of its own.
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  waitState(b, "down");
  Json own = waitState(b, "up");
  EXPECT_NE(own.value("pid", 0), child);
  EXPECT_TRUE(b.waitFor(RE2("starting cloudflared in 1s \\(attempt 1\\)"), 10s));
  killChild(own);
  b.cleanUp();
}

}  // namespace
