// The boards against real git checkouts and the stand-in for gh, with the
// caches and the back-off on a clock moved by hand.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kelm/actions/actions.hpp"
#include "kelm/base/format.hpp"
#include "kelm/testkit/gh_standin.hpp"

namespace kelm::actions {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::GhStandIn;

// The run is named after its file, so a board that shows "CI" must have taken that name from the
// workflow and not from the run. An empty conclusion becomes JSON null, as for a run that has not
// finished.
Json runJSON(int64_t id, const std::string& file, const std::string& status, const std::string& conclusion,
             const std::string& created, const std::string& branch = "main") {
  return Json{{"id", id},
              {"run_number", id},
              {"run_attempt", 1},
              {"name", file},
              {"display_title", "change " + std::to_string(id)},
              {"head_branch", branch},
              {"head_sha", "0123456789abcdef"},
              {"event", "push"},
              {"status", status},
              {"conclusion", conclusion.empty() ? Json(nullptr) : Json(conclusion)},
              {"created_at", created},
              {"updated_at", created},
              {"html_url", "https://github.com/o/r/actions/runs/" + std::to_string(id)},
              {"path", ".github/workflows/" + file}};
}
std::string runsBody(std::vector<Json> runs) {
  Json a = Json::array();
  for (auto& r : runs) a.push_back(std::move(r));
  return Json{{"total_count", a.size()}, {"workflow_runs", a}}.dump();
}
// The job's id is derived from the run's, so a test can tell whose jobs it got: run 11 gives job
// 111, run 5 gives 51.
std::string jobsBody(int64_t run) {
  return Json{{"jobs", Json::array({Json{{"id", run * 10 + 1}, {"run_id", run}, {"name", "build"},
                                         {"status", "in_progress"}, {"steps", Json::array()}}})}}
      .dump();
}

class CiBoards : public ::testing::Test {
 protected:
  GhStandIn gh;
  testkit::GhEnv env{gh};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  Actions a;
  mux::Ctx ctx;
  std::string work = env.home() + "/work";

  void SetUp() override {
    a.clock = clock;
    gh.answer("auth status --hostname github.com", {"github.com\n  ✓ Logged in to github.com as someone\n"});
  }
  // A checkout with workflow files; its HEAD commit.
  std::string repo(const std::string& path, const std::vector<std::pair<std::string, std::string>>& remotes,
                   const std::map<std::string, std::string>& workflows = {}) {
    std::string sha = testkit::checkout(path, remotes);
    fs::create_directories(path + "/.github/workflows");
    for (const auto& [name, text] : workflows) std::ofstream(path + "/.github/workflows/" + name) << text;
    return sha;
  }
  // Matches any part of the arguments, so it can count calls by a header or a path whatever else
  // they carry. gh.count is used where the whole command is known.
  int callsLike(const std::string& part) {
    int n = 0;
    for (const auto& c : gh.calls()) n += c.args.find(part) != std::string::npos;
    return n;
  }
  // Panes as a map from pane id to folder.
  std::map<std::string, std::string> panes;
  // A pane missing from the map gives nullopt, which Boards reports as "no-pane".
  Actions::PaneCwdFn paneCwd = [this](const mux::Ctx&, const std::string& pane) -> std::optional<std::string> {
    auto it = panes.find(pane);
    if (it == panes.end()) return std::nullopt;
    return it->second;
  };
  // Needs at least one member, since the first one's pane stands for the team.
  actions::Boards boards(std::vector<Member> members) { return a.Boards(ctx, members.front().Pane, members, paneCwd); }
  // The boards once every read due now has ended: a loaded machine may not
  // end them within a request's 4 s.
  actions::Boards ready(const std::vector<Member>& members) {
    // One round may not be enough: an upstream's runs are asked for only once its lookup has given
    // "ok". The clock stands still meanwhile, so good reads from an earlier round are not yet due
    // again.
    for (int i = 0; i < 3; ++i) {
      (void)boards(members);
      a.settle();
    }
    return boards(members);
  }
};

// The two differ by -i, which makes gh print the status line and headers before the body. Board
// reads without it and Boards with it, so counting " -i " counts the overview reads alone.
const std::string kRuns = "api --hostname github.com -X GET repos/Owner/Repo/actions/runs -F per_page=50";
const std::string kOverview = "api --hostname github.com -i -X GET repos/Owner/Repo/actions/runs -F per_page=50";

TEST_F(CiBoards, BoardOfOneCheckoutWithItsWorkflowsRunsAndWatchedJobs) {
  std::string root = work + "/repo";
  // Three kinds of file: one with a name and a plain runner, one without a name whose runner is an
  // expression, and one ending in .yaml that has no jobs.
  std::string sha = repo(root, {{"origin", "git@github.com:Owner/Repo.git"}},
                         {{"ci.yml", "name: CI\njobs:\n  a:\n    runs-on: ubuntu-latest\n"},
                          {"lint.yml", "jobs:\n  a:\n    runs-on: ${{ matrix.os }}\n"},
                          {"deploy.yaml", "name: Deploy\n"}});
  testkit::pushed(root);
  // ci.yml has two runs, of which the newer, 11, must win. Run 13 belongs to a file the checkout
  // does not have and must not add a workflow to the board.
  gh.answer(kRuns + " -f branch=main",
            {runsBody({runJSON(11, "ci.yml", "in_progress", "", "2024-05-01T10:00:00Z"),
                       runJSON(12, "lint.yml", "completed", "success", "2024-05-01T09:00:00Z"),
                       runJSON(10, "ci.yml", "completed", "failure", "2024-05-01T08:00:00Z"),
                       runJSON(13, "gone.yml", "completed", "failure", "2024-05-01T07:00:00Z")})});
  gh.answer("api --hostname github.com -X GET repos/Owner/Repo/actions/runs/11/jobs -F per_page=100", {jobsBody(11)});
  gh.answer("api --hostname github.com -X GET repos/Owner/Repo/actions/runs/13/jobs -F per_page=100", {jobsBody(13)});

  Where w = a.Locate(ctx, root);
  ASSERT_EQ(w.State, "ok");
  auto [b, err] = a.Board(ctx, w);
  ASSERT_FALSE(err) << err->message();
  Json j = to_json(b);
  EXPECT_EQ(j["state"], "ok");
  EXPECT_EQ(j["provider"], "github");
  EXPECT_EQ(j["repo"], "Owner/Repo");
  EXPECT_EQ(j["sha"], sha.substr(0, 7));
  EXPECT_EQ(j["pushed"], true);
  EXPECT_EQ(j["url"], "https://github.com/Owner/Repo/actions");
  EXPECT_EQ(j["polledAt"], rfc3339(clock->now()));
  // The workflows come in file name order: ci.yml, deploy.yaml, lint.yml. Run 13 added no fourth.
  ASSERT_EQ(j["workflows"].size(), 3u);
  EXPECT_EQ(j["workflows"][0]["file"], "ci.yml");
  EXPECT_EQ(j["workflows"][0]["name"], "CI");
  EXPECT_EQ(j["workflows"][0]["runners"], Json::array({"hosted"}));
  EXPECT_EQ(j["workflows"][0]["run"]["id"], 11) << "the newest run of the workflow";
  EXPECT_EQ(j["workflows"][0]["run"]["jobs"][0]["id"], 111) << "a run in progress is watched";
  EXPECT_EQ(j["workflows"][1]["file"], "deploy.yaml");
  // A workflow without a run is still listed, with null in place of the run.
  EXPECT_TRUE(j["workflows"][1]["run"].is_null());
  EXPECT_EQ(j["workflows"][2]["runners"], Json::array({"unknown"}));
  EXPECT_TRUE(j["workflows"][2]["run"]["jobs"].is_null()) << "a successful run is not watched";

  // Within 5 s the same read; after it a new one, in-progress jobs read again.
  clock->advance(4s);
  (void)a.Board(ctx, w);
  EXPECT_EQ(gh.count(kRuns + " -f branch=main"), 1);
  clock->advance(2s);
  (void)a.Board(ctx, w);
  // Now 6 s after the first read, past the 5 s for which it is kept.
  EXPECT_EQ(gh.count(kRuns + " -f branch=main"), 2);
  EXPECT_EQ(callsLike("runs/11/jobs"), 2);

  // A detached head is filtered by its whole commit.
  testkit::git(root, {"checkout", "-q", "--detach"});
  gh.answer(kRuns + " -f head_sha=" + sha, {runsBody({})});
  // Located again because the old Where still carries the branch, and the branch chooses the
  // filter of the read.
  w = a.Locate(ctx, root);
  std::tie(b, err) = a.Board(ctx, w);
  ASSERT_FALSE(err) << err->message();
  EXPECT_EQ(gh.count(kRuns + " -f head_sha=" + sha), 1);
  EXPECT_TRUE(to_json(b)["workflows"][0]["run"].is_null());
}

TEST_F(CiBoards, BoardWatchesTheThreeNewestRunsInProgressAndKeepsFinishedJobs) {
  std::vector<actions::Run> runs;
  // Ids 1 to 4 are created at 10, 11, 12 and 13 o'clock, so the newest three are 4, 3 and 2, in
  // that order.
  for (int i = 0; i < 4; ++i) {
    actions::Run r;
    r.ID = i + 1;
    r.file = "w" + std::to_string(i) + ".yml";
    r.Status = "in_progress";
    r.CreatedAt = "2024-05-01T1" + std::to_string(i) + ":00:00Z";
    runs.push_back(r);
  }
  EXPECT_EQ(watchRuns(runs, 3), (std::vector<int64_t>{4, 3, 2}));
  // Now runs 2 and 1 are in progress, 4 timed out and 3 succeeded. Run 4 is newer than both but
  // comes after them, and 3 is left out although only three are wanted: a timeout counts as a
  // failure, a success is not watched.
  runs[3].Status = runs[2].Status = "completed";
  runs[3].Conclusion = "timed_out";
  runs[2].Conclusion = "success";
  EXPECT_EQ(watchRuns(runs, 3), (std::vector<int64_t>{2, 1, 4})) << "runs in progress first, then failures";

  std::string root = work + "/repo";
  repo(root, {{"origin", "https://github.com/Owner/Repo"}}, {{"ci.yml", "on: push\n"}});
  gh.answer(kRuns + " -f branch=main", {runsBody({runJSON(5, "ci.yml", "completed", "failure", "2024-05-01T10:00:00Z")})});
  gh.answer("api --hostname github.com -X GET repos/Owner/Repo/actions/runs/5/jobs -F per_page=100", {jobsBody(5)});
  Where w = a.Locate(ctx, root);
  // The 6 s steps outlast the 5 s of the run list, so each round reads the runs again while the
  // jobs of run 5 come from the first read.
  for (int i = 0; i < 3; ++i) {
    auto [b, err] = a.Board(ctx, w);
    ASSERT_FALSE(err);
    EXPECT_EQ(to_json(b)["workflows"][0]["run"]["jobs"][0]["id"], 51);
    clock->advance(6s);
  }
  EXPECT_EQ(callsLike("runs/5/jobs"), 1) << "a finished run's jobs are kept";
  // With the 18 s of the loop, 618 s have passed since the jobs were read, just over the 10
  // minutes.
  clock->advance(600s);
  (void)a.Board(ctx, w);
  EXPECT_EQ(callsLike("runs/5/jobs"), 2) << "for 10 minutes";

  // A failed read is never kept: the next request reads again.
  gh.answer(kRuns + " -f branch=other", {"", 1, "HTTP 502: Server Error\nmore\n"});
  testkit::git(root, {"checkout", "-q", "-b", "other"});
  w = a.Locate(ctx, root);
  auto [b, err] = a.Board(ctx, w);
  ASSERT_TRUE(err);
  // Only the first line of gh's error text is shown; "more" is dropped.
  EXPECT_EQ(errLine(*err), "HTTP 502: Server Error");
  EXPECT_TRUE(b.PolledAt.empty());
  (void)a.Board(ctx, w);
  // The clock was not moved between the two requests, so a second call can only mean that the
  // failure was not cached.
  EXPECT_EQ(gh.count(kRuns + " -f branch=other"), 2);
}

TEST(CiOverview, SplitsGhOutputAndReadsRateLimits) {
  // Header names are lowered, values trimmed, and a line without a colon is skipped without losing
  // the rest.
  auto p = splitHTTP("HTTP/2.0 304 Not Modified\r\nETag: \"a\"\r\nX-Thing:  v \r\nno colon\r\n\r\n");
  EXPECT_EQ(p.status, 304);
  EXPECT_EQ(p.headers["etag"], "\"a\"");
  EXPECT_EQ(p.headers["x-thing"], "v");
  EXPECT_EQ(p.body, "");
  // Bare line feeds must work as well as CRLF, and the body keeps its final newline.
  p = splitHTTP("HTTP/1.1 200 OK\nEtag: 1\nEtag: 2\n\n{\"x\":1}\n");
  EXPECT_EQ(p.headers["etag"], "2") << "a later header replaces an earlier one";
  EXPECT_EQ(p.body, "{\"x\":1}\n");
  EXPECT_EQ(splitHTTP("HTTP/2.0 abc OK\r\n\r\n").status, 0);
  // Text that does not start with a status line is all body, with status 0.
  p = splitHTTP("{\"not\":\"http\"}");
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.body, "{\"not\":\"http\"}");

  using H = std::map<std::string, std::string>;
  // With both hints present, the wait in retry-after is the one taken.
  RateLimit r = rateLimited(H{{"retry-after", "30"}, {"x-ratelimit-remaining", "0"}}, "");
  EXPECT_TRUE(r.limited);
  EXPECT_EQ(r.wait, 30s);
  r = rateLimited(H{{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", "1700000000"}}, "");
  EXPECT_TRUE(r.limited);
  EXPECT_EQ(r.reset, std::chrono::system_clock::time_point(1700000000s));
  // Here 12 calls remain, so the limit is recognised by the message alone, whatever its case. A
  // retry-after of 0 gives no wait, and without a reset header there is no reset time.
  r = rateLimited(H{{"retry-after", "0"}, {"x-ratelimit-remaining", "12"}}, "You have exceeded a secondary RATE LIMIT");
  EXPECT_TRUE(r.limited);
  EXPECT_EQ(r.wait, 0s);
  EXPECT_FALSE(r.reset);
  // A refusal with calls left and no mention of a rate limit is an ordinary error and must not
  // hold the host back.
  EXPECT_FALSE(rateLimited(H{{"x-ratelimit-remaining", "10"}}, "Resource not accessible").limited);
}

// A fork: origin is the fork, upstream its parent, checked out on main.
class CiFork : public CiBoards {
 protected:
  std::string root = work + "/fork";
  std::string sha;
  void SetUp() override {
    // The base has to run first: it puts the manual clock into the Actions object and answers the
    // login check.
    CiBoards::SetUp();
    sha = repo(root, {{"origin", "git@github.com:me/Repo.git"}, {"upstream", "https://github.com/Owner/Repo.git"}},
               {{"ci.yml", "jobs:\n  a:\n    runs-on: ubuntu-latest\n"}});
    panes["%1"] = root;
    // The default branch is trunk while the fork is on main, so a group on trunk shows that the
    // upstream's own default was used.
    gh.answer("api --hostname github.com -X GET repos/Owner/Repo",
              {Json{{"full_name", "Owner/Repo"}, {"default_branch", "trunk"}, {"archived", false}}.dump()});
    // One of the three is to be kept: "Old" is disabled, and "x" has a path outside the workflow
    // folder.
    gh.answer("api --hostname github.com -X GET repos/Owner/Repo/actions/workflows -F per_page=100",
              {Json{{"workflows", Json::array({Json{{"name", "CI"}, {"path", ".github/workflows/ci.yml"}, {"state", "active"}},
                                               Json{{"name", "Old"}, {"path", ".github/workflows/old.yml"},
                                                    {"state", "disabled_manually"}},
                                               Json{{"name", "x"}, {"path", "dynamic/pages"}, {"state", "active"}}})}}
                   .dump()});
  }
};

TEST_F(CiFork, BoardsShowTheCheckoutThenItsUpstreamAndAskWithTheEntityTag) {
  // The trailing * lets the same answer serve the later call, which has an If-None-Match header
  // added to its arguments.
  gh.answerTagged("api --hostname github.com -i -X GET repos/me/Repo/actions/runs -F per_page=50 -f branch=main*",
                  runsBody({runJSON(21, "ci.yml", "completed", "success", "2024-05-01T10:00:00Z")}), "\"fork-1\"");
  gh.answerTagged(kOverview + " -f branch=trunk*",
                  runsBody({runJSON(31, "ci.yml", "completed", "failure", "2024-05-01T11:00:00Z", "trunk")}), "W/\"up-1\"");
  Json j = to_json(ready({{"", "%1", ""}}));
  ASSERT_EQ(j["groups"].size(), 2u) << j.dump(1);
  const Json& g = j["groups"][0];
  EXPECT_EQ(g["project"], "Repo");
  EXPECT_EQ(g["state"], "ok");
  EXPECT_EQ(g["repo"], "me/Repo");
  EXPECT_EQ(g["sha"], sha.substr(0, 7));
  EXPECT_EQ(g["pushed"], false);
  EXPECT_EQ(g["owners"], Json::parse(R"([{"name":"","pane":"%1","how":"cwd"}])"));
  EXPECT_EQ(g["stale"], false);
  EXPECT_EQ(g["workflows"][0]["run"]["id"], 21);
  // Team boards carry no jobs; only the board of a single checkout reads them.
  EXPECT_TRUE(g["workflows"][0]["run"]["jobs"].is_null());
  const Json& u = j["groups"][1];
  EXPECT_EQ(u["state"], "ok") << u.dump();
  EXPECT_EQ(u["remote"], "upstream");
  EXPECT_EQ(u["branch"], "trunk") << "the upstream's default branch";
  EXPECT_EQ(u["repo"], "Owner/Repo");
  EXPECT_EQ(u["upstreamOf"], root);
  EXPECT_EQ(u["pane"], "%1");
  // The upstream takes over its parent's pane but has no owners, as no member works in it.
  EXPECT_EQ(u["owners"], Json::array());
  ASSERT_EQ(u["workflows"].size(), 1u) << "disabled workflows and those outside the folder are not listed";
  EXPECT_EQ(u["workflows"][0]["runners"], Json::array());
  EXPECT_EQ(u["workflows"][0]["run"]["id"], 31);

  // Within the refresh period nothing is asked; after it the old runs are
  // answered at once and a conditional read runs behind them.
  clock->advance(20s);
  (void)boards({{"", "%1", ""}});
  a.settle();
  // At 20 s neither period is over, so there are still just the two first reads, one for the fork
  // and one for its upstream.
  EXPECT_EQ(callsLike(" -i "), 2);
  // At 31 s the checkout's 30 s are over but not the upstream's 120 s, so one of the two is read
  // again. As good runs exist, boards() answers with them and does not wait for that read.
  clock->advance(11s);
  j = to_json(boards({{"", "%1", ""}}));
  EXPECT_EQ(j["groups"][0]["workflows"][0]["run"]["id"], 21);
  a.settle();
  EXPECT_EQ(callsLike("If-None-Match: \"fork-1\""), 1);
  EXPECT_EQ(callsLike("If-None-Match"), 1) << "an upstream is read every 120 s";
  j = to_json(boards({{"", "%1", ""}}));
  EXPECT_EQ(j["groups"][0]["workflows"][0]["run"]["id"], 21) << "not modified: the runs are kept";
  // A 304 brings no runs but still counts as a fresh poll: the time moves on and the group is no
  // longer stale.
  EXPECT_EQ(j["groups"][0]["polledAt"], rfc3339(clock->now()));
  EXPECT_EQ(j["groups"][0]["stale"], false);
  // At 131 s the upstream is due as well, while its metadata, good for 600 s, is not.
  clock->advance(100s);
  (void)boards({{"", "%1", ""}});
  a.settle();
  EXPECT_EQ(callsLike("If-None-Match: W/\"up-1\""), 1);
  EXPECT_EQ(callsLike("repos/Owner/Repo/actions/workflows"), 1) << "metadata lives 10 minutes";
}

TEST_F(CiFork, ARateLimitHoldsTheHostBackUntilItsReset) {
  // Cut to whole seconds, because the header carries whole seconds and the expected text is made
  // from the same value.
  auto reset = std::chrono::time_point_cast<std::chrono::seconds>(clock->now() + 3600s);
  std::string resetText = std::to_string(reset.time_since_epoch().count());
  std::string limited = GhStandIn::http(403, {{"X-Ratelimit-Remaining", "0"}, {"X-Ratelimit-Reset", resetText}},
                                        R"({"message":"API rate limit exceeded"})");
  // The first call meets the limit and the later ones succeed, so any call made too early would
  // turn the group "ok" and fail the test.
  gh.answerEach("api --hostname github.com -i -X GET repos/me/Repo/actions/runs*",
                {{limited, 1, GhStandIn::httpError(403, "API rate limit exceeded for user")},
                 {GhStandIn::http(200, {{"Etag", "\"f\""}}, runsBody({}))}});
  gh.answerTagged(kOverview + "*", runsBody({}), "\"u\"");
  Json j = to_json(ready({{"", "%1", ""}}));
  ASSERT_EQ(j["groups"].size(), 2u);
  EXPECT_EQ(j["groups"][0]["state"], "limited");
  EXPECT_EQ(j["groups"][0]["limitedUntil"], rfc3339(reset));
  // With no runs at hand there is nothing to be out of date, so a limited group is not stale.
  EXPECT_EQ(j["groups"][0]["stale"], false);
  // The state is left unchecked: both reads start together, so the upstream may or may not have
  // its runs before the hold begins. The hold shows in either case.
  EXPECT_FALSE(j["groups"][1]["limitedUntil"].is_null());
  int asked = callsLike("api --hostname");
  // Three steps reach 1800 s, half way to the reset. The 10 minutes of the metadata end in that
  // time too, and the count covers those calls as well.
  for (int i = 0; i < 3; ++i) {
    clock->advance(600s);
    j = to_json(boards({{"", "%1", ""}}));
    a.settle();
  }
  EXPECT_EQ(callsLike("api --hostname"), asked) << "no call reaches a held-back host";
  EXPECT_EQ(j["groups"][1]["limitedUntil"], rfc3339(reset)) << "the upstream is on the same host";

  // 3700 s in all, past the reset at 3600 s.
  clock->advance(1900s);
  (void)boards({{"", "%1", ""}});
  a.settle();
  j = to_json(boards({{"", "%1", ""}}));
  EXPECT_EQ(j["groups"][0]["state"], "ok") << "reads resume after the reset";
  EXPECT_FALSE(j["groups"][0].contains("limitedUntil"));
}

// One checkout alone on its host: each round is one read.
TEST_F(CiBoards, LimitsWithoutHintsBackOffExponentially) {
  std::string root = work + "/repo";
  repo(root, {{"origin", "git@github.com:Owner/Repo.git"}});
  panes["%1"] = root;
  gh.answer(kOverview + "*", {GhStandIn::http(429, {}, "You have exceeded a secondary Rate Limit."), 1, "gh: HTTP 429\n"});
  // The wait doubles from 60 s; after 480 it would be 960 but is capped at 900, and it stays
  // there.
  for (int step : {60, 120, 240, 480, 900, 900}) {
    Json j = to_json(ready({{"", "%1", ""}}));
    EXPECT_EQ(j["groups"][0]["state"], "limited");
    EXPECT_EQ(j["groups"][0]["limitedUntil"], rfc3339(clock->now() + std::chrono::seconds(step)));
    // Moving by exactly the wait is enough, since a hold applies only while its end is later than
    // now.
    clock->advance(std::chrono::seconds(step));
  }
  // Each round calls Boards four times, yet only one read goes out: the others find the host held
  // back.
  EXPECT_EQ(callsLike(" -i "), 6);
}

TEST_F(CiBoards, ChecksOutBelowAFolderOtherMachinesAndTooMany) {
  fs::create_directories(work);
  // Made out of order, so that the expected a before b comes from sorting and not from creation.
  for (const char* n : {"b", "a", "c"}) repo(work + "/" + n, {{"origin", std::string("https://github.com/o/") + n}});
  repo(work + "/.hidden", {{"origin", "https://github.com/o/hidden"}});
  // A .git that is a file, as in a linked worktree, does not make the folder a checkout of this
  // list; nor does a name starting with a dot.
  fs::create_directories(work + "/worktree");
  std::ofstream(work + "/worktree/.git") << "gitdir: elsewhere\n";
  gh.answer("api --hostname github.com -i -X GET repos/o/a/*",
            {GhStandIn::http(404, {}, R"({"message":"Not Found"})"), 1, "gh: Not Found (HTTP 404)\nmore\n"});
  gh.answer("api --hostname github.com -i *", {GhStandIn::http(200, {}, runsBody({}))});
  panes["%1"] = work;
  panes["%2"] = work + "/c";
  panes["%3"] = "relative/folder";
  Json j = to_json(ready({{"coordinator", "%1", ""},
                           {"w1", "%2", ""},
                           {"w2", "%7", "laptop"},
                           {"w3", "%8", "laptop"},
                           {"w4", "%3", ""}}));
  ASSERT_EQ(j["groups"].size(), 4u) << j.dump(1);
  EXPECT_EQ(j["groups"][0]["project"], "c") << "the checkout a member stands in comes first";
  // c is found twice, below the coordinator's folder and as w1's own. It stays one group with two
  // owners, and its pane is that of the member who was seen first.
  EXPECT_EQ(j["groups"][0]["owners"],
            Json::parse(R"([{"name":"coordinator","pane":"%1","how":"below"},{"name":"w1","pane":"%2","how":"cwd"}])"));
  EXPECT_EQ(j["groups"][0]["pane"], "%1");
  EXPECT_EQ(j["groups"][1]["project"], "a");
  EXPECT_EQ(j["groups"][1]["state"], "error");
  EXPECT_EQ(j["groups"][1]["detail"], "gh: Not Found (HTTP 404)");
  EXPECT_EQ(j["groups"][2]["state"], "ok");
  EXPECT_EQ(j["groups"][2]["project"], "b");
  EXPECT_EQ(j["groups"][3]["state"], "remote");
  EXPECT_EQ(j["groups"][3]["project"], "");
  EXPECT_EQ(j["groups"][3]["machine"], "laptop");
  // Both members on the laptop share one group, and their panes are never looked up here.
  EXPECT_EQ(j["groups"][3]["owners"].size(), 2u);
  EXPECT_EQ(j["skipped"], Json::parse(R"([{"name":"w4","pane":"%3","why":"no-pane"}])"));

  // With a, b and c this makes nine, one over the limit of eight. The hidden folder and the
  // worktree are not counted.
  for (int i = 0; i < 6; ++i) repo(work + "/more" + std::to_string(i), {});
  j = to_json(boards({{"", "%1", ""}}));
  EXPECT_EQ(j["groups"], Json::array());
  EXPECT_EQ(j["skipped"], Json::parse(R"([{"name":"","pane":"%1","why":"too-many"}])"));

  // Seventeen checkouts: sixteen groups and one skipped.
  std::vector<Member> members;
  // Each member stands in a checkout of its own, so the groups keep the members' order and the
  // last, r116, is cut. Without a remote, the project is named after its folder.
  for (int i = 0; i < 17; ++i) {
    std::string p = work + "/many/r" + std::to_string(100 + i);
    repo(p, {});
    panes["%" + std::to_string(100 + i)] = p;
    members.push_back({"", "%" + std::to_string(100 + i), ""});
  }
  j = to_json(boards(members));
  EXPECT_EQ(j["groups"].size(), 16u);
  EXPECT_EQ(j["groups"][0]["state"], "not-github");
  EXPECT_EQ(j["skipped"], Json::parse(R"([{"name":"r116","pane":"%116","why":"too-many-checkouts"}])"));
}

}  // namespace
}  // namespace kelm::actions
