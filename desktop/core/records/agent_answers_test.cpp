// The records against the answers of a real agent: the kelm program of this
// build started with --no-tunnel on a private home and tmux socket folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/core/records/calls.hpp"
#include "desktop/core/records/metrics.hpp"
#include "desktop/core/records/mux.hpp"
#include "desktop/core/records/version.hpp"
#include "kelm/base/files.hpp"
#include "kelm/base/http_client.hpp"
#include "kelm/base/subprocess.hpp"
#include "desktop/app/testkit/share.hpp"
#include "kelm/testkit/testkit.hpp"

namespace {

namespace fs = std::filesystem;
using namespace varlith::core;

// This build's kelm on a share of its own, its port and token read from
// agent.json.
class RealAgent : public ::testing::Test, public desk_test::Share {
 protected:
  std::string token;
  int port = 0;

  // Runs before each test, so every test has an agent, port and token of its own. A failed ASSERT
  // here makes gtest skip the test body. The session is named work because the tests ask for it by
  // that name.
  void SetUp() override {
    ASSERT_TRUE(make_folders("desk-records"));
    auto r = run({KELM_BIN, "--no-tunnel", "--session", "work"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // agent.json is read right after kelm returns, with no retry, so kelm must have written it by
    // the time it exits.
    auto rec = kelm::read_json((home / "agent.json").string());
    ASSERT_TRUE(rec) << "no agent.json";
    port = (*rec)["port"];
    token = (*rec)["token"];
  }

  // gtest calls this even when an ASSERT in SetUp failed, so stop() can run with no agent up.
  void TearDown() override { stop(); }

  // EXPECT is used because gtest's ASSERT cannot stand in a function that returns a value. A
  // request that gets no answer is recorded as a failure and yields an empty Response, so the
  // caller goes on with that.
  kelm::http::Response send(const std::string& method, const std::string& path, const std::string& body = "") {
    kelm::http::Request q;
    q.method = method;
    q.url = "http://127.0.0.1:" + std::to_string(port) + path;
    q.headers = {{"x-varlith-token", token}, {"content-type", "application/json"}};
    q.body = body;
    q.timeout = std::chrono::seconds(20);
    auto r = kelm::http::send(q);
    EXPECT_TRUE(r) << path;
    return r ? std::move(*r) : kelm::http::Response{};
  }

  std::string get(const std::string& path) {
    auto r = send("GET", path);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return r.body;
  }

  // Parses the body straight into T, without the status-aware readers the second test uses. A
  // parse failure gives an empty T, which is why the tests check a list with ASSERT before taking
  // its first element.
  template <class T>
  T decoded(const std::string& path) {
    std::string body = get(path);
    auto r = json::parse<T>(body);
    EXPECT_TRUE(r) << path << ": " << (r ? "" : r.error().text()) << "\n" << body;
    return r ? std::move(*r) : T{};
  }
};

TEST_F(RealAgent, AnswersDecodeAsTheirRecords) {
  auto v = decoded<version::Version>("/api/version");
  EXPECT_EQ(v.mux, "tmux");
  EXPECT_FALSE(v.muxSocket.empty());
  EXPECT_FALSE(v.version.empty());

  auto sessions = decoded<std::vector<mux::SessionInfo>>("/api/sessions");
  ASSERT_FALSE(sessions.empty());
  EXPECT_TRUE(std::any_of(sessions.begin(), sessions.end(), [](auto& s) { return s.name == "work"; }));

  auto windows = decoded<std::vector<mux::WindowInfo>>("/api/windows?session=work");
  ASSERT_FALSE(windows.empty());
  // The index is taken from the answer, since tmux can be set to number windows from 1.
  const std::int64_t first = windows[0].index;

  auto panes = decoded<std::vector<mux::PaneInfo>>("/api/panes?session=work");
  ASSERT_FALSE(panes.empty());
  EXPECT_FALSE(panes[0].id.empty());
  EXPECT_TRUE(std::any_of(panes.begin(), panes.end(), [](auto& p) { return p.active; }));

  // The same path with a window key answers in another shape, rows with geometry, so it is decoded
  // as PaneRow.
  auto rows = decoded<std::vector<mux::PaneRow>>("/api/panes?session=work&window=" + std::to_string(first));
  ASSERT_FALSE(rows.empty());
  // tmux pane ids start with a percent sign, as in %0.
  EXPECT_EQ(rows[0].id.substr(0, 1), "%");
  ASSERT_TRUE(rows[0].geometry);
  EXPECT_GT(rows[0].geometry->width, 0);

  auto close = decoded<mux::ClosePreview>("/api/close?session=work");
  EXPECT_FALSE(close.windows.empty());

  auto m = decoded<metrics::Metrics>("/api/metrics");
  EXPECT_GT(m.every, 0u);
}

TEST_F(RealAgent, CallsReadTheAgentsAnswers) {
  using namespace varlith::core::answers;
  // The ptys come with the agent's first machine sample, a moment after it
  // answers; a fast build asks before that.
  auto health = send("GET", "/api/health");
  auto h = plain_read(health.status, health.body, parse_health);
  // Stops at the first answer with ptys, at one that fails to read, or after 60 seconds. health
  // and h are renewed together, so the messages below print the body that was judged.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       h && !h->ptys && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    health = send("GET", "/api/health");
    h = plain_read(health.status, health.body, parse_health);
  }
  ASSERT_TRUE(h) << h.error().chain() << "\n" << health.body;
  ASSERT_TRUE(h->ptys) << health.body;
  EXPECT_GT(h->ptys->max, 0u);

  auto ptys = send("GET", "/api/ptys");
  auto p = checked_read(ptys.status, ptys.body, parse_ptys_answer);
  ASSERT_TRUE(p) << p.error().chain() << "\n" << ptys.body;
  EXPECT_TRUE(p->supported);

  auto tunnel = send("GET", "/api/tunnel");
  auto t = plain_read(tunnel.status, tunnel.body, parse_tunnel);
  ASSERT_TRUE(t) << t.error().chain() << "\n" << tunnel.body;
  EXPECT_FALSE(t->state.empty());

  auto tok = send("GET", "/token");
  auto k = plain_read(tok.status, tok.body, parse_token_answer);
  ASSERT_TRUE(k) << k.error().chain() << "\n" << tok.body;
  EXPECT_FALSE(k->token.empty());

  // An empty list without all names nothing to clean, so the agent is expected to refuse.
  // checked_read puts the agent's own message in the error with the status after it; plain_read
  // further down gives the status alone.
  auto clean = send("POST", "/api/ptys/clean", R"({"ttys":[],"run":false})");
  auto c = checked_read(clean.status, clean.body, parse_clean_answer);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().chain(), "name the ttys, or all (400)");

  auto agents = send("GET", "/api/agents");
  auto a = plain_read(agents.status, agents.body, parse_agents);
  ASSERT_TRUE(a) << a.error().chain() << "\n" << agents.body;

  // A failure status is the error, whatever the body holds.
  auto missing = send("GET", "/api/no-such-path");
  auto m = plain_read(missing.status, missing.body, parse_agents);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().chain(), "HTTP 404");
}

}  // namespace
