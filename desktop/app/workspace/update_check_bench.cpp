// The desktop's update check against a download server on loopback:
// update_check_job (version.txt, then nudge.json) beside curl fetching the
// same two files in one run, over plain HTTP (arg 0) and over TLS (arg 1).
// Each round runs both; ratio is the job's p50 over curl's.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "desktop/app/testkit/rounds.hpp"
#include "desktop/app/workspace/workspace.hpp"
#include "desktop/core/net.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/testkit/fake_download.hpp"
#include "kelm/testkit/tls.hpp"

namespace {

using namespace varlith::workspace;
namespace kc = varlith::core;
using namespace std::chrono_literals;

// The client reads its TLS roots once per process.
const kelm::testkit::TestCA test_ca = kelm::testkit::TestCA::Make();
const int roots_named = ::setenv("SSL_CERT_FILE", test_ca.caFile.c_str(), 1);

void BM_UpdateCheckBesideCurl(benchmark::State& state) {
  kelm::testkit::FakeDownload server;
  server.put("apps/desktop/latest/version.txt", "0.2.1\n");
  server.put("apps/desktop/latest/nudge.json", R"({"minVersion":"","disable":["keepAwake"],"message":""})");
  std::optional<kelm::testkit::TlsFront> tls;
  std::string base = server.base();
  if (state.range(0)) {
    tls.emplace(test_ca, std::stoi(base.substr(base.rfind(':') + 1)));
    base = tls->url("");
  }
  ::setenv("KELM_BASE_URL", base.c_str(), 1);
  std::vector<std::string> curl = {"curl", "-sf", "--cacert", test_ca.caFile, "-o", "/dev/null", "-o", "/dev/null",
                                   base + "/apps/desktop/latest/version.txt",
                                   base + "/apps/desktop/latest/nudge.json"};
  auto first = kc::run_blocking(update_check_job(false));
  if (!first || !first->version || *first->version != "0.2.1" || first->nudge.disable.empty()) {
    state.SkipWithError("the check read nothing");
    return;
  }
  desk_bench::Rounds ours, peer;
  for (auto _ : state) {
    ours.time([&] { benchmark::DoNotOptimize(kc::run_blocking(update_check_job(false))); });
    peer.time([&] {
      auto r = kelm::run({.argv = curl, .timeout = 20000ms});
      if (!r || !r->ok()) state.SkipWithError("curl failed");
    });
  }
  desk_bench::report_beside(state, ours, peer, "curl");
  state.counters["requests"] = double(server.hits.load());
}
BENCHMARK(BM_UpdateCheckBesideCurl)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
