// The worker paths of a whole agent, called the way another machine's agent
// calls them: with the login cookie that agent holds (taken here with the
// first-visit key), "X-Kelm-From" and the remote client's headers. Who is
// local is the router's verified token alone.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kelm/base/files.hpp"
#include "kelm/base/format.hpp"
#include "kelm/base/http_client.hpp"
#include "kelm/testkit/agent_process.hpp"

namespace {

using namespace kelm;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kToken = "0123456789abcdef0123456789abcdef";
using Headers = std::vector<std::pair<std::string, std::string>>;

http::Response call(const std::string& method, const std::string& url, const std::string& body, Headers headers) {
  http::Request r;
  r.method = method;
  r.url = url;
  r.body = body;
  r.headers = std::move(headers);
  r.timeout = 60s;
  auto res = http::send(r);
  EXPECT_TRUE(res) << res.error().message();
  return res ? *res : http::Response{};
}

Json body(const http::Response& r) { return Json::parse(r.body, nullptr, false); }

struct WorkerMachine : testkit::AgentProcess {
  std::string cookie;
  WorkerMachine() : AgentProcess(KELM_BIN) {
    extraEnv = {{"VARLITH_TOKEN", kToken}};
    fs::create_symlink(KELM_FAKEAGENT_BIN, path + "/claude");
    start({}, "work");
    // The first-visit key hands out the login cookie another machine's agent holds.
    auto r = call("GET", url("/?k=" + kToken), "", {});
    std::string set = r.header("set-cookie");
    cookie = set.substr(0, set.find(';'));
    EXPECT_FALSE(cookie.empty()) << r.status;
  }
  // As the account's remote client calls: cookie, accept, X-Kelm-From, origin, content-type.
  http::Response from(const std::string& machine, const std::string& method, const std::string& target,
                      const Json& payload = Json()) {
    Headers h{{"cookie", cookie}, {"accept", "application/json"}, {"X-Kelm-From", machine}, {"origin", url("")}};
    if (!payload.is_null()) h.emplace_back("content-type", "application/json");
    return call(method, url(target), payload.is_null() ? "" : payload.dump(), h);
  }
};

TEST(AgentRemoteWorkers, TheSwitchTheStartAndADocument) {
  WorkerMachine b;
  Json start{{"agent", "claude"}, {"task", "Write x…\nthen stop"}, {"parent", "a/%1"},
             {"run", "r-0000abcd"}, {"depth", 1},                    {"chain", 3}};
  Headers local{{"x-varlith-token", kToken}};
  auto version = [&] { return body(call("GET", b.url("/api/version"), "", local)); };
  EXPECT_EQ(version()["acceptRemote"], false);
  EXPECT_EQ(version()["remoteWorkers"], 1);

  auto refused = b.from("a", "POST", "/api/orch/workers", start);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(body(refused)["reason"], "not-accepting");
  // A cookie alone, or beside a token that is not ours, is another machine's.
  Headers noName{{"cookie", b.cookie}, {"origin", b.url("")}, {"content-type", "application/json"}};
  EXPECT_EQ(call("POST", b.url("/api/orch/workers"), start.dump(), noName).status, 403);
  Headers guess = noName;
  guess.emplace_back("x-varlith-token", "guess");
  auto guessed = call("POST", b.url("/api/orch/workers"), start.dump(), guess);
  EXPECT_NE(guessed.status, 200);
  EXPECT_NE(body(guessed)["reason"], "bad body");
  // b's own token is let in (and meets the path's own check).
  auto own = call("POST", b.url("/api/orch/workers"), "[]", {{"x-varlith-token", kToken}});
  EXPECT_EQ(own.status, 400);
  EXPECT_EQ(body(own), (Json{{"error", "bad body"}}));

  fs::create_directories(b.home + "/orch");
  std::ofstream(b.home + "/orch/accept-remote") << "2026-12-16T04:00:00+00:00\n";
  EXPECT_EQ(version()["acceptRemote"], true);

  auto started = b.from("a", "POST", "/api/orch/workers", start);
  ASSERT_EQ(started.status, 200) << started.body;
  Json rep = body(started);
  EXPECT_EQ(rep["stage"], "deliver");
  EXPECT_EQ(rep["name"], "write-x");
  std::string pane = rep["id"];
  auto report = body(b.from("a", "GET", "/api/orch/workers/" + path_escape(pane)));
  EXPECT_EQ(report["parent"], "a/%1");
  EXPECT_EQ(report["name"], "write-x");
  EXPECT_EQ(report["task"], "Write x…");
  auto deep = start;
  deep["depth"] = 2;
  EXPECT_EQ(b.from("a", "POST", "/api/orch/workers", deep).status, 400);

  // A document of exactly 1 MiB passes the server's limit and is kept whole,
  // whatever the typing into the stand-in agent gives.
  std::string content = "# Notes\n" + std::string(1048576 - 8, 'n');
  auto sent = b.from("a", "POST", "/api/orch/workers/" + path_escape(pane) + "/send",
                     Json{{"doc", {{"content", content}, {"from", "lead"}}}});
  Json answer = body(sent);
  ASSERT_TRUE(answer.contains("file")) << sent.status << " " << sent.body.substr(0, 300);
  EXPECT_EQ(read_file(answer["file"].get<std::string>()).value_or(""), content);
  // Another machine may neither message nor stop it.
  auto other = b.from("c", "POST", "/api/orch/workers/" + path_escape(pane) + "/stop");
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(body(other)["reason"], "not-your-worker");
  auto stopped = b.from("a", "POST", "/api/orch/workers/" + path_escape(pane) + "/stop");
  EXPECT_EQ(stopped.status, 200) << stopped.body;
}

}  // namespace
