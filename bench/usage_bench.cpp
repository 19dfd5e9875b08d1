// The usage report with a large .claude.json in the home (decoded for every
// record without an account), alone and as GET /api/usage answers it over
// loopback HTTP, and one poll round against a loopback server standing in for
// the providers.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "kelm/base/http_client.hpp"
#include "kelm/httpd/server.hpp"
#include "kelm/usage/poller.hpp"
#include "kelm/usage/service.hpp"
#include "kelm/usage/usage.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kelm;

struct Home {
  std::string dir = fs::temp_directory_path() / ("kelm-usage-bench-" + std::to_string(::getpid()));
  usage::Env env;
  Home() {
    fs::create_directories(dir + "/kelm/usage");
    fs::create_directories(dir + "/.claude");
    env = usage::DefaultEnv(dir + "/kelm");
    env.Home = dir;
    env.ClaudeDir = dir + "/.claude";
    env.CodexDir = dir + "/.codex";
    // About 30 MB of project history around the account.
    std::ofstream f(dir + "/.claude.json");
    f << R"({"projects":{)";
    std::string history(1000, 'h');
    for (int i = 0; i < 30000; ++i) f << (i ? "," : "") << "\"/p/" << i << R"(":{"history":")" << history << "\"}";
    f << R"(},"oauthAccount":{"accountUuid":"a","organizationUuid":"o","emailAddress":"jo@x.io","organizationType":"claude_max"}})";
    std::ofstream(dir + "/kelm/usage/claude-default.json")
        << R"({"observedAt":1800000000000,"windows":[{"id":"five_hour","kind":"session","minutes":300,"usedPercent":12.3}]})";
    std::ofstream(dir + "/.claude/.credentials.json") << R"({"claudeAiOauth":{"accessToken":"t","expiresAt":0}})";
  }
  ~Home() { fs::remove_all(dir); }
};

void BM_ReportWithLargeClaudeJSON(benchmark::State& s) {
  Home h;
  for (auto _ : s) benchmark::DoNotOptimize(usage::Read(h.env));
  s.counters["claude_json_MB"] = double(fs::file_size(h.dir + "/.claude.json")) / 1e6;
}

// The whole request: the service's 2 s cache is passed by a clock that moves
// 3 s per request, so every answer reads the files again (cold), or by one
// that stands still (the cached answer).
void getUsage(benchmark::State& s, bool cold) {
  Home h;
  auto clock = std::make_shared<std::chrono::system_clock::time_point>(std::chrono::system_clock::now());
  h.env.Now = [clock, cold] {
    if (cold) *clock += std::chrono::seconds(3);
    return *clock;
  };
  auto service = std::make_shared<usage::Service>(usage::ServiceOptions{h.env, {}});
  httpd::Server server([service](httpd::ResponseWriter& w, httpd::Request& r) {
    if (!service->ServeHTTP(w, r)) w.write_header(404);
  });
  (void)server.listen("127.0.0.1", 0);
  server.start();
  http::Request req;
  req.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/api/usage";
  for (auto _ : s) {
    auto r = http::send(req);
    if (!r || r->status != 200 || r->body.find("\"plan\":\"Max\"") == std::string::npos) s.SkipWithError("no answer");
  }
  server.shutdown(std::chrono::seconds(1));
}
void BM_GetUsageCold(benchmark::State& s) { getUsage(s, true); }
void BM_GetUsageCached(benchmark::State& s) { getUsage(s, false); }

void BM_PollRound(benchmark::State& s) {
  Home h;
  fs::remove(h.dir + "/.claude.json");
  httpd::Server server(
      [](httpd::ResponseWriter& w, httpd::Request&) {
        w.header().set("content-type", "application/json");
        w.write_header(200);
        w.write(R"({"five_hour":{"utilization":42,"resets_at":1800000000},"seven_day":{"utilization":7}})");
      },
      {});
  (void)server.listen("127.0.0.1", 0);
  server.start();
  usage::Poller p;
  p.env = h.env;
  p.ClaudeBase = "http://127.0.0.1:" + std::to_string(server.port());
  for (auto _ : s)
    if (!p.Once()) s.SkipWithError("poll failed");
  server.shutdown(std::chrono::seconds(1));
}

}  // namespace

BENCHMARK(BM_ReportWithLargeClaudeJSON)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetUsageCold)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetUsageCached)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PollRound)->Unit(benchmark::kMillisecond);
