// A simulated hour of a desktop's CI board: /api/actions/boards for a team in
// 16 checkouts and /api/actions/board for one of them, each every 5 s, on a
// clock moved by hand, against the stand-in for gh. Ten minutes in, GitHub
// answers one read with a rate limit that resets 20 minutes later. Reported:
// the gh calls per path, the share of overview reads answered 304, the calls
// that reached the host while it was held back (there must be none) and the
// git calls per /boards request. git runs for real during the first simulated
// minute; after that its (unchanging) answers are replayed, which keeps the
// hour short without changing what is asked.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "kelm/actions/actions.hpp"
#include "kelm/testkit/gh_standin.hpp"

namespace {

using namespace kelm;
using namespace kelm::actions;
using namespace std::chrono_literals;
using testkit::GhStandIn;

struct Counting : Runner {
  ExecRunner real;
  std::shared_ptr<ManualClock> clock;
  std::mutex mu;
  bool replay = false;
  std::map<std::string, Output> gitSeen;
  std::optional<std::chrono::system_clock::time_point> heldUntil, reset;
  int64_t git = 0, overview = 0, notModified = 0, board = 0, meta = 0, auth = 0, whileHeld = 0;

  Output Run(const mux::Ctx& ctx, const std::string& dir, const std::string& name, std::size_t max,
             const std::vector<std::string>& args) override {
    bool isGit = name.ends_with("git");
    std::string key = dir;
    for (const auto& a : args) key += "\x1f" + a;
    {
      std::lock_guard lock(mu);
      if (isGit) {
        ++git;
        if (replay)
          if (auto it = gitSeen.find(key); it != gitSeen.end()) return it->second;
      } else if (!args.empty() && args[0] == "api") {
        if (heldUntil && clock->now() < *heldUntil) ++whileHeld;
        bool conditional = std::find(args.begin(), args.end(), "-i") != args.end();
        ++(conditional ? overview : board);
      } else {
        ++auth;
      }
    }
    Output o = real.Run(ctx, dir, name, max, args);
    std::lock_guard lock(mu);
    if (isGit) gitSeen.emplace(key, o);
    if (o.out.starts_with("HTTP/2.0 304")) ++notModified;
    if (o.out.starts_with("HTTP/2.0 403")) heldUntil = reset;
    return o;
  }
};

std::string runsBody(int64_t id, const std::string& repo) {
  Json run = {{"id", id},           {"run_number", id},     {"name", "CI"},
              {"head_branch", "main"}, {"status", "completed"}, {"conclusion", "success"},
              {"created_at", "2024-05-01T10:00:00Z"}, {"html_url", "https://github.com/o/" + repo},
              {"path", ".github/workflows/ci.yml"}};
  return Json{{"workflow_runs", Json::array({run})}}.dump();
}

void BM_BoardsPolledForAnHour(benchmark::State& state) {
  GhStandIn gh;
  testkit::GhEnv env(gh);
  auto clock = std::make_shared<ManualClock>();
  auto counting = std::make_shared<Counting>();
  counting->clock = clock;
  std::string work = env.home() + "/work";
  std::map<std::string, std::string> panes;
  std::vector<Member> members;
  gh.answer("auth status --hostname github.com", {"github.com\n  ✓ Logged in\n"});
  auto reset = std::chrono::time_point_cast<std::chrono::seconds>(clock->now() + 1800s);
  counting->reset = reset;
  for (int i = 0; i < 16; ++i) {
    std::string name = "r" + std::to_string(i), root = work + "/" + name;
    testkit::checkout(root, {{"origin", "https://github.com/o/" + name}});
    std::filesystem::create_directories(root + "/.github/workflows");
    std::ofstream(root + "/.github/workflows/ci.yml") << "jobs:\n  a:\n    runs-on: ubuntu-latest\n";
    panes["%" + std::to_string(i)] = root;
    members.push_back({"w" + std::to_string(i), "%" + std::to_string(i), ""});
    std::string pattern = "api --hostname github.com -i -X GET repos/o/" + name + "/actions/runs*";
    std::string ok = GhStandIn::http(200, {{"Etag", "\"" + name + "\""}}, runsBody(i + 1, name));
    std::string same = GhStandIn::http(304, {{"Etag", "\"" + name + "\""}}, "");
    if (i == 0) {
      // Ten minutes in: a rate limit that resets at the half hour.
      std::vector<GhStandIn::Reply> replies(20, {same, 1});
      replies[0] = {ok};
      replies.push_back({GhStandIn::http(403, {{"X-Ratelimit-Remaining", "0"},
                                               {"X-Ratelimit-Reset", std::to_string(reset.time_since_epoch().count())}},
                                         "{\"message\":\"API rate limit exceeded\"}"),
                         1, "gh: API rate limit exceeded (HTTP 403)\n"});
      replies.push_back({same, 1});
      gh.answerEach(pattern, replies);
    } else {
      gh.answerTagged(pattern, runsBody(i + 1, name), "\"" + name + "\"");
    }
  }
  gh.answer("api --hostname github.com -X GET repos/o/r1/actions/runs*", {runsBody(2, "r1")});
  Actions::PaneCwdFn paneCwd = [&](const mux::Ctx&, const std::string& p) -> std::optional<std::string> {
    return panes.at(p);
  };

  int64_t boardsRequests = 0, gitForBoards = 0;
  for (auto _ : state) {
    Actions a;
    a.clock = clock;
    a.Runner = counting;
    mux::Ctx ctx;
    for (int poll = 0; poll < 720; ++poll) {
      int64_t gitBefore = counting->git;
      auto b = a.Boards(ctx, "%0", members, paneCwd);
      benchmark::DoNotOptimize(b);
      ++boardsRequests;
      gitForBoards += counting->git - gitBefore;
      Where w = a.Locate(ctx, panes["%1"]);
      auto one = a.Board(ctx, w);
      benchmark::DoNotOptimize(one);
      a.settle();
      if (poll == 11) counting->replay = true;
      clock->advance(5s);
    }
  }
  auto& c = *counting;
  state.counters["boards_gh_api_calls"] = double(c.overview);
  state.counters["boards_304_share"] = c.overview ? double(c.notModified) / double(c.overview) : 0;
  state.counters["board_gh_api_calls"] = double(c.board);
  state.counters["gh_auth_checks"] = double(c.auth);
  state.counters["calls_while_held_back"] = double(c.whileHeld);
  state.counters["git_calls_per_boards_request"] = double(gitForBoards) / double(boardsRequests);
}
BENCHMARK(BM_BoardsPolledForAnHour)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
