// The agent with an account, as a whole program: our own identity service and
// control plane over TLS, a taken-over tunnel for its public address, and a
// second agent as the account's other machine.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "kelm/base/files.hpp"
#include "kelm/base/format.hpp"
#include "kelm/base/http_client.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/testkit/agent_process.hpp"
#include "kelm/testkit/fake_account.hpp"
#include "kelm/testkit/signed_in_agent.hpp"
#include "kelm/remote/remote.hpp"
#include "kelm/testkit/tls.hpp"
#include "ttyd/wsclient.hpp"

namespace {

using namespace kelm;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kAccountToken = "0123456789abcdef0123456789abcdef";
const std::string kOtherToken = "fedcba9876543210fedcba9876543210";

http::Response accountCall(const std::string& method, const std::string& url, const std::string& body = "",
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
  http::Request r;
  r.method = method;
  r.url = url;
  r.body = body;
  r.headers = std::move(headers);
  r.timeout = 30s;
  auto res = http::send(r);
  EXPECT_TRUE(res) << res.error().message();
  return res ? *res : http::Response{};
}

Json body(const http::Response& r) { return Json::parse(r.body, nullptr, false); }

// One generous bound: a signed-in agent's first heartbeat, its watch loop and
// its sends each take seconds on a machine running the whole suite.
bool withinAMinute(const std::function<bool()>& pred) {
  for (int i = 0; i < 3000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// This machine's agent, signed in, serving a taken-over tunnel's address.
struct SignedInAgent : testkit::SignedInAgent {
  SignedInAgent() : testkit::SignedInAgent(KELM_BIN, kAccountToken) {}
};

TEST(AgentAccount, HeartbeatThenGoodbyeOnTerminate) {
  SignedInAgent s;
  s.start();
  ASSERT_TRUE(withinAMinute([&] { return s.beats() >= 1; })) << s.agent.out;
  Json hb;
  {
    std::lock_guard lk(s.fake.mu);
    hb = s.fake.heartbeats[0];
  }
  for (const char* k : {"id", "kelm", "machine", "mux", "muxName", "os", "sessions", "tunnel", "url"})
    EXPECT_TRUE(hb.contains(k)) << k << " in " << hb.dump();
  EXPECT_EQ(hb["url"], "https://quiet-fox.trycloudflare.com");
  EXPECT_EQ(hb["machine"], "agent-box");
  EXPECT_EQ(hb["tunnel"], "ok");
  EXPECT_EQ(hb["muxName"], "tmux");
  ASSERT_FALSE(hb["sessions"].empty());
  EXPECT_EQ(hb["sessions"][0]["name"], "s1");
  EXPECT_EQ(hb["sessions"][0]["windowList"][0]["index"], 0);

  // The slug the control plane confirmed is this machine: opening it is refused here.
  bool refused = withinAMinute([&] {
    auto r = accountCall("POST", s.agent.url("/api/machines/open"), R"({"slug":"this-box"})", {s.auth()});
    return r.status == 400 && body(r) == Json{{"error", "that is this machine"}};
  });
  EXPECT_TRUE(refused);
  EXPECT_EQ(body(accountCall("GET", s.agent.url("/api/version"), "", {s.auth()}))["slug"], "this-box");
  // The account's settings pass through with the sign-in the agent holds.
  auto put = accountCall("PUT", s.agent.url("/api/settings"), R"({"terminal":{"font":13}})", {s.auth()});
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(body(accountCall("GET", s.agent.url("/api/settings"), "", {s.auth()})), (Json{{"terminal", {{"font", 13}}}}));

  // A stop command leaves its reason; the terminate signal sends the goodbye.
  Json note{{"pid", s.agent.proc.pid()}, {"reason", "stop"}, {"detail", "kelm stop"}, {"at", unix_millis()}};
  ASSERT_TRUE(write_file_atomic(s.agent.home + "/goodbye.json", note.dump(), 0600));
  s.agent.proc.kill(SIGTERM);
  EXPECT_EQ(s.agent.exitWithin(30s), 0);
  std::lock_guard lk(s.fake.mu);
  ASSERT_EQ(s.fake.goodbyes.size(), 1u) << s.agent.out;
  EXPECT_EQ(s.fake.goodbyes[0].first, hb["id"]);
  EXPECT_EQ(s.fake.goodbyes[0].second, (Json{{"detail", "kelm stop"}, {"reason", "stop"}}));
  // No token reached the agent's log.
  auto a = *read_file(s.agent.home + "/auth.json");
  EXPECT_EQ(s.agent.out.find(Json::parse(a)["accessToken"].get<std::string>()), std::string::npos);
}

TEST(AgentAccount, WatchEventsReachTheAccountsDevices) {
  SignedInAgent s;
  s.fake.addDevice("phone");
  s.start();
  ASSERT_TRUE(withinAMinute([&] { return s.beats() >= 1; })) << s.agent.out;
  // The pane runs what an agent would, not a shell: with a shell in it, the
  // next listing would read the hook's agent as gone back to its prompt.
  RunOptions o;
  o.argv = {"tmux", "respawn-pane", "-k", "-t", "%0", "sleep", "300"};
  o.env = s.agent.env();
  auto respawned = kelm::run(o);
  ASSERT_TRUE(respawned && respawned->ok());
  auto hook = [&](const std::string& event) {
    auto r = accountCall("POST", s.agent.url("/api/hook"),
                  Json{{"kind", "claude"}, {"pane", "%0"}, {"event", event}, {"at", unix_millis()}}.dump(), {s.auth()});
    EXPECT_EQ(r.status, 200) << r.body;
  };
  hook("UserPromptSubmit");
  // Once the watch loop lists the pane, its session rolls up, and the next change goes out with it.
  ASSERT_TRUE(withinAMinute([&] {
    Json a = body(accountCall("GET", s.agent.url("/api/agents"), "", {s.auth()}));
    return a["sessions"].size() == 1 && a["sessions"][0]["state"] == "working";
  }));
  hook("Stop");
  Json state, seen;
  ASSERT_TRUE(withinAMinute([&] {
    std::lock_guard lk(s.fake.mu);
    seen = s.fake.eventPosts;
    for (const auto& b : s.fake.eventPosts)
      for (const auto& e : b["events"])
        if (e["type"] == "state-changed" && e["paneId"] == "%0" && e["machineState"] == "done") state = b;
    return !state.is_null();
  })) << s.agent.out << seen.dump();
  std::lock_guard lk(s.fake.mu);
  EXPECT_EQ(state["machine"], "agent-box");
  EXPECT_EQ(state["id"], s.fake.heartbeats[0]["id"]);
  EXPECT_EQ(state["events"][0]["sessions"][0]["name"], "s1");
  EXPECT_GE(s.fake.keyLists, 1);
  // The control plane's token never reaches the agent's log.
  auto a = *read_file(s.agent.home + "/auth.json");
  EXPECT_EQ(s.agent.out.find(Json::parse(a)["accessToken"].get<std::string>()), std::string::npos);
}

TEST(AgentAccount, RevokedSignsOutAndEndsTheShare) {
  SignedInAgent s;
  s.fake.revoked = true;
  s.start();
  auto ws = ttyd::WsClient::dial({"ws://127.0.0.1:" + std::to_string(s.agent.port) + "/ws?session=s1",
                                  {"tty"},
                                  {{"x-varlith-token", kAccountToken}},
                                  10000ms});
  ASSERT_TRUE(ws) << ws.error().message();
  static const RE2 line("this machine was taken off the account \xe2\x80\x94 signing out and ending the share");
  ASSERT_TRUE(s.agent.waitFor(line, 30s)) << s.agent.out;
  auto closed = (*ws)->wait_closed(10s);
  ASSERT_TRUE(closed) << closed.error().message();
  EXPECT_EQ(closed->code, 4003);
  EXPECT_EQ(closed->reason, "signed out");
  EXPECT_EQ(s.agent.exitWithin(30s), 0);
  EXPECT_FALSE(fs::exists(s.agent.home + "/auth.json"));
  auto note = read_file(s.agent.home + "/signed-out");
  ASSERT_TRUE(note);
  EXPECT_TRUE(note->ends_with("Z\n")) << *note;
}

TEST(AgentAccount, SignedOutAnswersWithoutTheControlPlane) {
  testkit::FakeAccount fake;
  testkit::AgentProcess agent{KELM_BIN};
  agent.extraEnv = {{"VARLITH_CONTROL", fake.control()}, {"SSL_CERT_FILE", fake.ca().caFile}};
  agent.start();
  for (const char* path : {"/api/settings", "/api/machines", "/api/machines/agents"}) {
    auto r = accountCall("GET", agent.url(path));
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(body(r), (Json{{"error", "not signed in"}})) << path;
    EXPECT_EQ(r.header("cache-control"), "no-store") << path;
  }
  auto v = body(accountCall("GET", agent.url("/api/version")));
  EXPECT_EQ(v["machineAgents"], 1);
  std::lock_guard lk(fake.mu);
  EXPECT_TRUE(fake.requests.empty());
}

TEST(AgentAccount, OtherMachinesAgentsThroughTheirOwnAgent) {
  SignedInAgent s;
  testkit::AgentProcess other{KELM_BIN};
  other.extraEnv = {{"VARLITH_TOKEN", kOtherToken}};
  other.start({}, "work");
  {
    std::lock_guard lk(s.fake.mu);
    s.fake.machines = Json::array(
        {{{"slug", "this-box"}, {"name", "agent-box"}, {"status", {{"state", "online"}}}},
         {{"slug", "other-box"}, {"name", "other"}, {"status", {{"state", "online"}}}, {"seen", 5}}});
    // The control plane hands out the other agent's address with its key.
    s.fake.opens["other-box"] = {200, other.url("/?k=" + kOtherToken)};
  }
  s.start();
  ASSERT_TRUE(withinAMinute([&] {
    auto r = accountCall("GET", s.agent.url("/api/machines/agents"), "", {s.auth()});
    return r.status == 200 && body(r)["here"] == "this-box";
  }));
  // Past the 5 s in which one gathering serves everyone.
  Json got;
  ASSERT_TRUE(withinAMinute([&] {
    got = body(accountCall("GET", s.agent.url("/api/machines/agents"), "", {s.auth()}));
    return got["machines"].size() == 1 && got["machines"][0].contains("panes");
  })) << got.dump();
  // The other agent was reached with the cookie it issued and answered with its (empty) pane list.
  EXPECT_EQ(got["machines"][0]["slug"], "other-box");
  EXPECT_EQ(got["machines"][0]["panes"], Json::array());
  EXPECT_FALSE(got["machines"][0].contains("error")) << got.dump();
  auto cached = read_json(s.agent.home + "/remote/other-box.json");
  ASSERT_TRUE(cached);
  EXPECT_EQ((*cached)["base"], other.url(""));
  struct stat st{};
  ASSERT_EQ(::stat((s.agent.home + "/remote/other-box.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Saying it is another machine of the account opens nothing.
  auto claim = accountCall("GET", other.url("/api/sessions"), "", {{"X-Kelm-From", "this-box"}});
  EXPECT_EQ(claim.status, 401);
  auto withCookie = accountCall("GET", other.url("/api/sessions"), "", {{"cookie", (*cached)["cookie"].get<std::string>()}});
  EXPECT_EQ(withCookie.status, 200);
}

TEST(AgentAccount, RemoteTerminalOverTLS) {
  testkit::AccountEnv env;
  env.fake.signIn();
  testkit::AgentProcess other{KELM_BIN};
  other.extraEnv = {{"VARLITH_TOKEN", kOtherToken}};
  other.start({}, "work");
  // The other machine is reached at an https address, as through its tunnel.
  testkit::TlsFront front(env.fake.ca(), other.port);
  env.fake.opens["other-box"] = {200, front.url("/?k=" + kOtherToken)};
  account::Machine m;
  m.slug = "other-box";
  m.name = "other";
  auto [client, err] = remote::Open({}, "this-box", m);
  ASSERT_FALSE(err) << err->message();
  EXPECT_EQ(client->session().first, front.url(""));
  auto conn = client->Terminal({}, "work", "c1", "", 100, 30);
  ASSERT_TRUE(conn) << conn.error().error.message();
  // ttyd answers the start message with the terminal's first output.
  auto first = (*conn)->read(30s);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(remote::Resize(**conn, 120, 40));
  ASSERT_TRUE((*conn)->send("0echo remote-$((6*7))\r"));
  std::string seen;
  for (int i = 0; i < 200 && seen.find("remote-42") == std::string::npos; ++i) {
    auto msg = (*conn)->read(30s);
    ASSERT_TRUE(msg) << msg.error().message() << seen;
    if (!msg->data.empty() && msg->data[0] == '0') seen += msg->data.substr(1);
  }
  EXPECT_NE(seen.find("remote-42"), std::string::npos);
  (*conn)->close();
}

}  // namespace
