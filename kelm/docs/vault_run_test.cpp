// The vault API inside the whole background agent, on a vault that
// `kelm doc migrate` made: the version answer, read tokens on the router's
// open path and nowhere else, the change stream as server-sent events and
// over WebSocket with kelm-ws, and the documents kept in step with the files.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "kelm/base/files.hpp"
#include "kelm/base/http_client.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/docs/vault.hpp"
#include "kelm/testkit/agent_process.hpp"
#include "kelm/testkit/raw.hpp"

namespace {

using namespace kelm;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Headers = std::vector<std::pair<std::string, std::string>>;

const std::string kToken = "0123456789abcdef0123456789abcdef";

using testkit::call;

Json vaultBody(const http::Response& r) { return Json::parse(r.body, nullptr, false); }

struct AgentVault : ::testing::Test {
  testkit::AgentProcess agent{KELM_BIN};
  Headers owner{{"x-varlith-token", kToken}};
  std::string vault() const { return agent.home + "/vault/machine"; }
  void startMigrated() {
    RunOptions o;
    o.argv = {KELM_BIN, "doc", "migrate"};
    o.env = agent.env();
    auto r = run(o);
    ASSERT_TRUE(r && r->exit_code == 0) << (r ? r->out + r->err : r.error().message());
    agent.extraEnv = {{"VARLITH_TOKEN", kToken}};
    agent.start();
  }
  http::Response as(const std::string& method, const std::string& target, const std::string& b = "",
                    Headers more = {}) {
    Headers h = owner;
    h.insert(h.end(), more.begin(), more.end());
    return call(method, agent.url(target), b, h);
  }
};

}  // namespace

TEST_F(AgentVault, AFlatStoreHasNoVault) {
  agent.start();
  auto r = call("GET", agent.url("/api/docs/vault"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(vaultBody(r)["reason"], "not-migrated");
  EXPECT_EQ(vaultBody(call("GET", agent.url("/api/version")))["vaultReady"], false);
}

TEST_F(AgentVault, ReadTokensOpenFilesAndNothingElse) {
  startMigrated();
  EXPECT_EQ(vaultBody(as("GET", "/api/version"))["vaultReady"], true);
  Json info = vaultBody(as("GET", "/api/docs/vault"));
  EXPECT_EQ(info["layout"], 2) << info.dump();
  std::string t = info["readToken"];
  ASSERT_EQ(t.size(), 32u);
  ASSERT_EQ(as("PUT", "/api/docs/vault/file/img.png", "\x89PNG").status, 200);

  auto open = call("GET", agent.url("/api/docs/vault/file/img.png?t=" + t));
  EXPECT_EQ(open.status, 200);
  EXPECT_EQ(open.body, "\x89PNG");
  EXPECT_EQ(open.header("content-type"), "image/png");
  EXPECT_EQ(open.header("content-security-policy"), "sandbox");
  // A token made up, a token on another route or method, or a path that
  // decodes to a climb: the login is asked for, or the path refused.
  EXPECT_EQ(call("GET", agent.url("/api/docs/vault/file/img.png?t=" + std::string(32, 'a'))).status, 401);
  EXPECT_EQ(call("GET", agent.url("/api/docs/vault?t=" + t)).status, 401);
  EXPECT_EQ(call("GET", agent.url("/api/docs/vault/snapshot?t=" + t)).status, 401);
  EXPECT_EQ(call("PUT", agent.url("/api/docs/vault/file/x.md?t=" + t), "x").status, 401);
  EXPECT_EQ(call("DELETE", agent.url("/api/docs/vault/file/img.png?t=" + t)).status, 401);
  EXPECT_TRUE(fs::exists(vault() + "/img.png"));
  auto climb = call("GET", agent.url("/api/docs/vault/file/%2e%2e/%2e%2e/agent.json?t=" + t));
  EXPECT_EQ(climb.status, 400) << climb.body;
  EXPECT_EQ(call("GET", agent.url("/api/docs/vault/file/.kelm%2Findex.json?t=" + t)).status, 400);

  // A vault file may be larger than other bodies: 2 MiB arrive whole.
  std::string big(2 << 20, 'z');
  ASSERT_EQ(as("PUT", "/api/docs/vault/file/big.bin", big).status, 200);
  EXPECT_EQ(read_file(vault() + "/big.bin").value_or(""), big);
}

TEST_F(AgentVault, TheStreamAndTheStoreFollowEveryChange) {
  startMigrated();
  auto made = as("POST", "/api/docs", Json{{"title", "Plan"}, {"content", "# Plan\nfirst"}}.dump());
  ASSERT_EQ(made.status, 201) << made.body;
  std::string id = vaultBody(made)["id"];
  std::string note = vaultBody(made)["name"];
  ASSERT_TRUE(fs::exists(vault() + "/" + note)) << note;

  testkit::RawClient sse(agent.port, "GET /api/docs/vault/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: "
                                     "text/event-stream\r\nx-varlith-token: " + kToken + "\r\n\r\n");
  ASSERT_TRUE(sse.read_until("event: hello\nid: 0\ndata: {\"every\":2000,\"scope\":\"\"}\n\n", 10000ms)) << sse.got;

  // Over WebSocket too: each write below carries the client "c1" until one
  // comes back named so.
  RunOptions ws;
  ws.argv = {KELM_WS_BIN, "-H", "x-varlith-token: " + kToken, "-u", "\"client\":\"c1\"", "-w", "20",
             "ws://127.0.0.1:" + std::to_string(agent.port) + "/api/docs/vault/stream"};
  ws.timeout = 30s;
  Result<RunResult> heard = fail("not run");
  std::atomic<bool> done{false};
  std::thread listener([&] {
    heard = run(ws);
    done = true;
  });
  for (int i = 0; i < 40 && !done; ++i) {
    auto put = as("PUT", "/api/docs/vault/file/" + note, "# Plan\nversion " + std::string(std::size_t(i + 1), '!'),
                  {{"x-vault-client", "c1"}});
    EXPECT_EQ(put.status, 200) << put.body;
    std::this_thread::sleep_for(250ms);
  }
  listener.join();
  ASSERT_TRUE(heard) << heard.error().message();
  EXPECT_EQ(heard->exit_code, 0) << heard->out << heard->err;
  EXPECT_TRUE(heard->out.starts_with(R"({"data":{"every":2000,"scope":""},"event":"hello","id":0})")) << heard->out;
  ASSERT_TRUE(sse.read_until("\"client\":\"c1\"")) << sse.got;
  EXPECT_NE(sse.got.find("\"path\":\"" + note + "\""), std::string::npos) << sse.got;

  // The document follows its note: a new version, then gone with it.
  Json doc = vaultBody(as("GET", "/api/docs/" + id));
  EXPECT_GE(doc["version"].get<int>(), 2) << doc.dump();
  EXPECT_TRUE(doc["content"].get<std::string>().starts_with("# Plan\nversion")) << doc.dump();

  // Written by another program, with no client, and never inside .kelm.
  std::ofstream(vault() + "/.kelm/noise.json") << "{}";
  std::ofstream(vault() + "/outside.md") << "# Outside\n";
  ASSERT_TRUE(sse.read_until("\"path\":\"outside.md\"", 5000ms)) << sse.got;
  EXPECT_EQ(sse.got.find("noise.json"), std::string::npos) << sse.got;

  ASSERT_EQ(as("DELETE", "/api/docs/vault/file/" + note).status, 200);
  EXPECT_EQ(as("GET", "/api/docs/" + id).status, 404);
}

// A note or folder a request names that is not there is the client's 404 in
// the words of a missing file or folder, and makes nothing on the way; 500
// is left for what fails on the machine.
TEST_F(AgentVault, WhatIsNotThereIsNotFoundAndMakesNothing) {
  startMigrated();
  ASSERT_EQ(as("PUT", "/api/docs/vault/file/plainf/kept.md", "kept").status, 200);
  ASSERT_EQ(as("PUT", "/api/docs/vault/file/a.md", "a").status, 200);
  struct Case {
    std::string method, target;
    Json body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"POST", "/trash", {{"path", "plainf/secret.md"}}, 404, "no such file"},
      {"POST", "/trash", {{"path", "nofolder"}}, 404, "no such file"},
      {"POST", "/trash", {{"path", "nofolder/x.md"}}, 404, "no such folder"},
      {"POST", "/trash", {{"path", "a.md/x.md"}}, 404, "no such folder"},
      {"POST", "/rename", {{"from", "plainf/secret.md"}, {"to", "made/secret.md"}}, 404, "no such file"},
      {"POST", "/rename", {{"from", "nofolder/x.md"}, {"to", "made/x.md"}}, 404, "no such folder"},
      {"POST", "/copy", {{"from", "plainf/secret.md"}, {"to", "made/secret.md"}}, 404, "no such file"},
      {"POST", "/copy", {{"from", "nofolder"}, {"to", "made/nofolder"}}, 404, "no such file"},
      {"POST", "/copy", {{"from", "a.md/x"}, {"to", "made/x"}}, 404, "no such folder"},
      {"GET", "/file/plainf/secret.md", nullptr, 404, "no such file"},
      {"GET", "/file/nofolder/x.md", nullptr, 404, "no such file"},
      {"GET", "/dir?path=nofolder", nullptr, 404, "no such folder"},
      // Nothing there is nothing to remove, whatever is missing on the way.
      {"DELETE", "/file/nofolder/x.md", nullptr, 200, ""},
      {"DELETE", "/file/a.md/x.md", nullptr, 200, ""},
  };
  for (const auto& c : cases) {
    auto r = as(c.method, "/api/docs/vault" + c.target, c.body.is_null() ? "" : c.body.dump());
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body.dump() << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(vaultBody(r)["error"], c.error) << c.target << " " << c.body.dump();
    }
  }
  EXPECT_FALSE(fs::exists(vault() + "/.trash")) << "nothing trashed makes no trash";
  EXPECT_FALSE(fs::exists(vault() + "/made")) << "nothing moved or copied makes no folder";
  EXPECT_TRUE(fs::exists(vault() + "/a.md"));
  EXPECT_TRUE(fs::exists(vault() + "/plainf/kept.md"));

  // The machine's own trash that cannot hold anything is the server's failure.
  std::ofstream(vault() + "/.trash") << "not a folder";
  auto r = as("POST", "/api/docs/vault/trash", Json{{"path", "a.md"}}.dump());
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_TRUE(fs::exists(vault() + "/a.md"));
}

// Appends at once to one note, half through a second agent of the same home:
// each answered 200 is in the file, a plain note and a document's alike.
TEST_F(AgentVault, ConcurrentAppendsToOneNoteAllLand) {
  startMigrated();
  testkit::AgentProcess second(KELM_BIN, agent.dir);
  second.extraEnv = {{"VARLITH_TOKEN", kToken}};
  second.start({}, "two");
  auto made = as("POST", "/api/docs", Json{{"title", "Log"}, {"content", "# Log\n"}}.dump());
  ASSERT_EQ(made.status, 201) << made.body;
  std::string docNote = vaultBody(made)["name"];
  ASSERT_EQ(as("PUT", "/api/docs/vault/file/log.md", "# Log\n").status, 200);
  for (const std::string& note : {std::string("log.md"), docNote}) {
    constexpr int kAppends = 20;
    std::vector<long> status(kAppends, 0);
    std::vector<std::thread> writers;
    for (int i = 0; i < kAppends; ++i)
      writers.emplace_back([&, i] {
        const testkit::AgentProcess& to = i % 2 ? second : agent;
        status[std::size_t(i)] = call("POST", to.url("/api/docs/vault/file/" + note + "?append=1"),
                                      "line " + std::to_string(i) + "\n", owner)
                                     .status;
      });
    for (auto& t : writers) t.join();
    std::string text = read_file(vault() + "/" + note).value_or("");
    for (int i = 0; i < kAppends; ++i) {
      EXPECT_EQ(status[std::size_t(i)], 200) << note << " " << i;
      EXPECT_NE(text.find("\nline " + std::to_string(i) + "\n"), std::string::npos) << note << " lost line " << i
                                                                                      << ":\n" << text;
    }
    int lines = 0;
    for (std::size_t at = text.find("\nline "); at != std::string::npos; at = text.find("\nline ", at + 1)) ++lines;
    EXPECT_EQ(lines, kAppends) << text;
  }
}

TEST_F(AgentVault, TheShippedFetchReachesNothingOfThisMachine) {
  startMigrated();
  const std::string refused =
      "fetch: only a public address: kelm does not fetch from this machine or its networks for a plugin";
  for (const char* url : {"http://127.0.0.1:1/", "http://localhost:1/", "http://10.0.0.5/", "http://100.64.1.1/",
                          "http://[::ffff:127.0.0.1]:1/", "http://[64:ff9b::7f00:1]:1/"}) {
    auto r = as("POST", "/api/docs/vault/http", Json{{"url", url}}.dump());
    EXPECT_EQ(r.status, 502) << url;
    EXPECT_EQ(vaultBody(r)["error"], refused) << url << " " << r.body;
  }
  // The agent's own port too, whatever the host is called.
  auto self = as("POST", "/api/docs/vault/http", Json{{"url", agent.url("/api/version")}}.dump());
  EXPECT_EQ(vaultBody(self)["error"], refused) << self.body;

  // The token is no pass for another site's page.
  for (Headers h : {Headers{{"origin", "http://evil.example"}}, Headers{{"sec-fetch-site", "cross-site"}}}) {
    auto r = as("POST", "/api/docs/vault/http", Json{{"url", "http://example.com/"}}.dump(), h);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(vaultBody(r)["error"], "the owner's page only");
  }
  auto trace = as("POST", "/api/docs/vault/http", Json{{"url", "http://example.com/"}, {"method", "TRACE"}}.dump());
  EXPECT_EQ(vaultBody(trace)["error"], "method not allowed for a plugin");
  EXPECT_EQ(vaultBody(as("POST", "/api/docs/vault/http", R"({"url":"ftp://x"})"))["error"], "only an http(s) url");
  auto notB64 = as("POST", "/api/docs/vault/http", R"({"url":"http://example.com/","method":"POST","body":"!!"})");
  EXPECT_EQ(notB64.status, 400);
  EXPECT_EQ(vaultBody(notB64)["error"], "bad or too large a body");
  // Past the route's own limit the route still answers, in its words.
  auto big = as("POST", "/api/docs/vault/http",
                Json{{"url", "http://example.com/"}, {"pad", std::string(7056042, ' ')}}.dump());
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(vaultBody(big)["error"], "bad body");

  auto bad = as("POST", "/api/docs/vault/plugins", R"({"id":"Bad Id","repo":"x/y"})");
  EXPECT_EQ(bad.status, 502);
  EXPECT_EQ(vaultBody(bad)["error"], "not a plugin id and repository");
  auto climb = as("DELETE", "/api/docs/vault/plugins?id=../x");
  EXPECT_EQ(climb.status, 400);
  EXPECT_EQ(vaultBody(climb)["error"], "not a plugin id");

  EXPECT_EQ(vaultBody(as("PUT", "/api/docs/vault/settings", R"({"showBriefs":true})"))["showBriefs"], true);
  EXPECT_EQ(read_file(vault() + "/.kelm/settings.json").value_or(""), "{\n  \"showBriefs\": true\n}");
  EXPECT_EQ(vaultBody(as("PATCH", "/api/docs/vault/settings", "{}"))["showBriefs"], true);
  EXPECT_EQ(vaultBody(as("GET", "/api/docs/vault"))["settings"]["showBriefs"], true);

  // A method the plugins or the settings do not take is refused in JSON,
  // after the scope's refusal and the plugins' owner check.
  struct Case {
    const char *method, *target;
    Headers more;
    int status;
    const char* error;
  } cases[] = {
      {"PUT", "/api/docs/vault/plugins", {}, 405, "method not allowed"},
      {"PATCH", "/api/docs/vault/plugins", {{"origin", "http://evil.example"}}, 403, "the owner's page only"},
      {"DELETE", "/api/docs/vault/settings", {}, 405, "method not allowed"},
      {"POST", "/api/docs/vault/settings?scope=a/b/c", {}, 404, "not a session or window folder of the vault"},
  };
  for (const auto& c : cases) {
    auto r = as(c.method, c.target, "{}", c.more);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(vaultBody(r)["error"], c.error) << c.method << " " << c.target << " " << r.body;
  }
}

// An agent killed (SIGKILL) while it adopts a vault of hand-made notes leaves
// an index that reads whole, the old one or the new one; the next agent
// adopts every note once, with the records the killed one wrote.
TEST_F(AgentVault, KilledWhileAdoptingLeavesAWholeIndex) {
  startMigrated();
  constexpr int kNotes = 1500;
  for (int i = 0; i < kNotes; ++i) {
    fs::create_directories(vault() + "/hand/" + std::to_string(i % 10));
    std::ofstream(vault() + "/hand/" + std::to_string(i % 10) + "/" + std::to_string(i) + ".md")
        << "# Hand " << i << "\nby hand\n";
  }
  auto records = [&] {
    int n = 0;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(vault() + "/.kelm", ec))
      n += e.path().extension() == ".json" && e.path().stem().string().size() == 24;
    return n;
  };
  const int before = records();
  std::thread asking([&] { (void)as("GET", "/api/docs"); });
  ASSERT_TRUE(testkit::within([&] { return records() > before; }, 60s)) << "the adoption never began";
  agent.proc.kill(SIGKILL);
  agent.proc.wait();
  asking.join();

  auto idx = docs::readIndex(vault());
  ASSERT_TRUE(idx) << "the index reads whole after the kill";
  int adopted = 0;
  for (const auto& [id, path] : idx->docs) adopted += path.starts_with("hand/");
  EXPECT_TRUE(adopted == 0 || adopted == kNotes) << adopted << " of " << kNotes;

  testkit::AgentProcess next(KELM_BIN, agent.dir);
  next.extraEnv = {{"VARLITH_TOKEN", kToken}};
  next.start();
  auto listed = Json::parse(call("GET", next.url("/api/docs"), "", owner).body, nullptr, false);
  ASSERT_TRUE(listed.contains("docs")) << listed.dump();
  std::set<std::string> names;
  int hand = 0;
  for (const auto& d : listed["docs"])
    if (d.value("source", "") == "vault") ++hand, names.insert(d.value("name", ""));
  EXPECT_EQ(hand, kNotes);
  EXPECT_EQ(names.size(), std::size_t(kNotes)) << "each note once";
  EXPECT_EQ(records() - before, kNotes) << "no second record for a note";
}
