// The CI service in the real agent over loopback HTTP: panes of a real tmux
// server in real git checkouts, and the stand-in for gh first on the agent's
// search path.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kelm/base/files.hpp"
#include "kelm/base/format.hpp"
#include "kelm/testkit/agent_process.hpp"
#include "kelm/testkit/gh_standin.hpp"

namespace kelm {
namespace {

namespace fs = std::filesystem;
using testkit::GhStandIn;

Json runJSON(int64_t id, const std::string& file, const std::string& status, const std::string& conclusion) {
  return Json{{"id", id},
              {"run_number", id},
              {"run_attempt", 1},
              {"name", "CI"},
              {"display_title", "a change"},
              {"head_branch", "main"},
              {"head_sha", "0123456789abcdef"},
              {"event", "push"},
              {"status", status},
              {"conclusion", conclusion},
              {"created_at", "2024-05-01T10:00:00Z"},
              {"updated_at", "2024-05-01T10:05:00Z"},
              {"html_url", "https://github.com/Owner/Repo/actions/runs/" + std::to_string(id)},
              {"path", ".github/workflows/" + file}};
}

class CiService : public ::testing::Test {
 protected:
  GhStandIn gh;
  testkit::AgentProcess agent{KELM_BIN};
  std::string root, plain, pane, outside;

  void SetUp() override {
    fs::create_symlink(KELM_GH_STANDIN, agent.path + "/gh");
    agent.extraEnv["GH_STANDIN_DIR"] = gh.dir();
    agent.extraEnv["GH_TOKEN"] = std::nullopt;
    agent.extraEnv["GITHUB_TOKEN"] = std::nullopt;
    root = agent.dir + "/work/repo";
    testkit::checkout(root, {{"origin", "git@github.com:Owner/Repo.git"}, {"upstream", "https://github.com/Up/Repo"}});
    testkit::pushed(root);
    fs::create_directories(root + "/.github/workflows");
    std::ofstream(root + "/.github/workflows/ci.yml") << "name: CI\njobs:\n  build:\n    runs-on: ubuntu-latest\n";
    std::ofstream(root + "/.github/workflows/lint.yaml") << "jobs:\n  a:\n    runs-on: ${{ matrix.os }}\n";
    plain = agent.dir + "/plain";
    fs::create_directories(plain);

    gh.answer("auth status --hostname github.com", {"github.com\n  ✓ Logged in to github.com as someone\n"});
    Json list = Json::array({Json{{"databaseId", 7}, {"number", 7}, {"attempt", 1}, {"workflowName", "CI"},
                                  {"displayTitle", "a change"}, {"headBranch", "main"}, {"headSha", "0123456789abcdef"},
                                  {"event", "push"}, {"status", "completed"}, {"conclusion", "failure"},
                                  {"createdAt", "2024-05-01T10:00:00Z"}, {"url", "https://github.com/Owner/Repo/actions/runs/7"}}});
    gh.answer("run list -R Owner/Repo -L 30 --json *", {list.dump()});
    std::string runs = Json{{"workflow_runs", Json::array({runJSON(7, "ci.yml", "completed", "failure")})}}.dump();
    gh.answer("api --hostname github.com -X GET repos/Owner/Repo/actions/runs -F per_page=50 -f branch=main", {runs});
    gh.answerTagged("api --hostname github.com -i -X GET repos/Owner/Repo/actions/runs -F per_page=50 -f branch=main*",
                    runs, "\"e1\"");
    gh.answerTagged("api --hostname github.com -i -X GET repos/Up/Repo/actions/runs -F per_page=50 -f branch=trunk*",
                    Json{{"workflow_runs", Json::array()}}.dump(), "\"u1\"");
    gh.answer("api --hostname github.com -X GET repos/Up/Repo/actions/runs -F per_page=50 -f branch=trunk",
              {Json{{"workflow_runs", Json::array()}}.dump()});
    gh.answer("api --hostname github.com -X GET repos/Up/Repo",
              {Json{{"full_name", "Up/Repo"}, {"default_branch", "trunk"}, {"archived", false}}.dump()});
    gh.answer("api --hostname github.com -X GET repos/Up/Repo/actions/workflows -F per_page=100",
              {Json{{"workflows", Json::array({Json{{"name", "CI"}, {"path", ".github/workflows/ci.yml"}, {"state", "active"}}})}}
                   .dump()});
    gh.answer("api --hostname github.com -X GET repos/Owner/Repo/actions/runs/7", {runJSON(7, "ci.yml", "completed", "failure").dump()});
    gh.answer("api --hostname github.com -X GET repos/Owner/Repo/actions/runs/7/jobs -F per_page=100",
              {Json{{"jobs", Json::array({Json{{"id", 71}, {"run_id", 7}, {"name", "build\tlinux\x01\x1b"},
                                               {"status", "completed"}, {"conclusion", "failure"}}})}}
                   .dump()});
    gh.answer("run rerun 7 -R Owner/Repo", {""});

    agent.start();
    pane = agent.runTmux({"new-window", "-t", "=s1:", "-c", root, "-P", "-F", "#{pane_id}"});
    outside = agent.runTmux({"new-window", "-t", "=s1:", "-c", plain, "-P", "-F", "#{pane_id}"});
  }
  static std::string q(const std::string& p) { return "%25" + p.substr(1); }
  http::Response get(const std::string& target) { return testkit::call("GET", agent.url(target)); }
  http::Response post(const std::string& target, const Json& body) {
    return testkit::call("POST", agent.url(target), body.dump());
  }
  static Json body(const http::Response& r) { return Json::parse(r.body, nullptr, false); }
};

TEST_F(CiService, AnswersEveryPathOfAPaneInACheckout) {
  auto r = get("/api/actions?pane=" + q(pane));
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = body(r);
  EXPECT_EQ(j["state"], "ok");
  EXPECT_EQ(j["repo"], "Owner/Repo");
  EXPECT_EQ(j["host"], "github.com");
  EXPECT_EQ(j["branch"], "main");
  EXPECT_EQ(j["url"], "https://github.com/Owner/Repo/actions");
  EXPECT_EQ(j["runs"][0]["id"], 7);
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(r.header("cache-control"), "no-store");
  EXPECT_EQ(r.header("content-type"), "application/json;charset=utf-8");

  r = get("/api/actions?pane=" + q(outside));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(body(r), (Json{{"cwd", fs::canonical(plain).string()}, {"state", "not-git"}}));

  struct Refusal {
    std::string method, target;
    int status;
    std::string error;
  } refusals[] = {
      {"GET", "/api/actions?pane=12", 400, "bad pane"},
      {"GET", "/api/actions?pane=" + q(pane) + "&branch=-x", 400, "bad branch"},
      {"GET", "/api/actions/run?pane=" + q(pane) + "&id=1e3", 400, "bad id"},
      {"GET", "/api/actions/log?pane=" + q(pane) + "&id=7&job=0", 400, "bad job"},
      {"GET", "/api/actions/open?pane=" + q(pane), 405, "method not allowed"},
      {"GET", "/api/actions?pane=%25999999", 404, "no such pane"},
      {"GET", "/api/actions/board?pane=" + q(pane) + "&root=/tmp", 400, "bad root"},
      {"GET", "/api/actions/board?pane=" + q(pane) + "&remote=origin", 400, "bad remote"},
      {"POST", "/api/actions/cancel", 400, "bad body"},
  };
  for (const auto& c : refusals) {
    r = testkit::call(c.method, agent.url(c.target));
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(body(r)["error"], c.error) << c.target;
  }
  r = get("/api/actions/runs?pane=12");
  EXPECT_EQ(r.body.find("bad pane"), std::string::npos) << "a path below the service's is not its: " << r.body;

  r = get("/api/actions/run?pane=" + q(pane) + "&id=007");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body(r)["repo"], "Owner/Repo");
  EXPECT_EQ(body(r)["run"]["jobs"][0]["id"], 71);

  r = get("/api/version");
  j = body(r);
  EXPECT_EQ(j["actions"], 1);
  EXPECT_EQ(j["actionsBoard"], 1);
  EXPECT_EQ(j["actionsBoards"], 2);
}

TEST_F(CiService, BoardsAndTheBoardOfOneCheckout) {
  auto r = get("/api/actions/board?pane=" + q(pane));
  ASSERT_EQ(r.status, 200) << r.body;
  Json b = body(r);
  EXPECT_EQ(b["provider"], "github");
  EXPECT_EQ(b["sha"], testkit::git(root, {"rev-parse", "HEAD"}).substr(0, 7));
  EXPECT_EQ(b["pushed"], true);
  EXPECT_TRUE(b.contains("polledAt"));
  ASSERT_EQ(b["workflows"].size(), 2u) << b.dump();
  EXPECT_EQ(b["workflows"][0]["runners"], Json::array({"hosted"}));
  EXPECT_EQ(b["workflows"][0]["run"]["id"], 7);
  EXPECT_EQ(b["workflows"][0]["run"]["jobs"][0]["id"], 71) << "a failed run is watched";
  EXPECT_EQ(b["workflows"][1]["runners"], Json::array({"unknown"}));

  r = get("/api/actions/board?pane=" + q(pane) + "&remote=upstream");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body(r)["remote"], "upstream");
  EXPECT_EQ(body(r)["branch"], "trunk");
  EXPECT_FALSE(body(r).contains("sha"));

  // A read that does not end within the request's 4 s is answered as
  // loading; the next request finds it done.
  Json g;
  EXPECT_TRUE(testkit::within(
      [&] {
        r = get("/api/actions/boards?pane=" + q(pane));
        g = body(r)["groups"];
        return r.status == 200 && g.size() == 2 && g[0]["state"] == "ok" && g[1]["state"] == "ok";
      },
      std::chrono::seconds(60)))
      << r.body;
  ASSERT_EQ(g.size(), 2u) << r.body;
  EXPECT_EQ(g[0]["state"], "ok");
  EXPECT_EQ(g[0]["workflows"][0]["run"]["id"], 7);
  EXPECT_EQ(g[1]["remote"], "upstream");
  EXPECT_EQ(g[1]["branch"], "trunk");
  EXPECT_EQ(g[1]["state"], "ok");
}

TEST_F(CiService, RerunsAndOpensOneLogWindowPerJob) {
  auto r = post("/api/actions/rerun", {{"pane", pane}, {"id", 7}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body(r), (Json{{"ok", true}}));
  EXPECT_EQ(gh.count("run rerun 7 -R Owner/Repo"), 1);

  r = post("/api/actions/rerun", {{"pane", pane}, {"id", 7}, {"remote", "upstream"}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(body(r), (Json{{"error", "an upstream is read only here"}, {"state", "upstream"}}));
  EXPECT_EQ(gh.count("run rerun 7 -R Owner/Repo"), 1);

  r = post("/api/actions/open", {{"pane", pane}, {"run", 7}, {"job", 71}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json first = body(r);
  EXPECT_EQ(first["name"], "ci:ci/build linux") << "tabs become spaces, other control characters go";
  EXPECT_EQ(first["session"], "s1");
  r = post("/api/actions/open", {{"pane", pane}, {"run", 7}, {"job", 71}});
  EXPECT_EQ(body(r), first) << "the same job's window is reused";
  std::string windows = agent.runTmux({"list-windows", "-t", "=s1:", "-F", "#{window_index} #{window_name}"});
  EXPECT_NE(windows.find(std::to_string(first["window"].get<int>()) + " ci:ci/build linux"), std::string::npos) << windows;
  std::string start = agent.runTmux(
      {"display-message", "-p", "-t", "=s1:" + std::to_string(first["window"].get<int>()), "#{pane_start_command}"});
  EXPECT_NE(start.find("ci log --follow --job 71 -R Owner/Repo"), std::string::npos) << start;

  r = post("/api/actions/open", {{"pane", pane}, {"run", 7}, {"job", 99}});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(body(r)["error"], "no such job in that run");
}

}  // namespace
}  // namespace kelm
