// The sidebar's per-frame update checks over 50 machines: newer_release
// alone, and each machine's whole chip (its state, then the offer), as a
// frame of the machine cards asks for them. Time is per frame, all 50.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "desktop/app/views/sidebar/update_rows.hpp"

namespace {

using namespace varlith;
namespace model = varlith::workspace::model;
using varlith::core::state::RemoteTarget;
using varlith::core::state::SavedTarget;

// Machine 0 is the local one and the rest are remote, and their versions go round from 0.4.0 to
// 0.4.12. Machines 25 and 38 are the ones with nothing to offer: both run 0.4.12, and as neither
// number divides by 3 they report no newer 0.4.13 of their own.
struct Fleet {
  model::Upgrades u;
  std::vector<SavedTarget> machines;
  Fleet() {
    u.latest = "0.4.12";
    auto now = model::UpgradeTime{} + std::chrono::hours(1);
    for (int i = 0; i < 50; i++) {
      SavedTarget m = i == 0 ? SavedTarget{varlith::core::state::LocalTarget{}}
                             : SavedTarget{RemoteTarget{fmt::format("machine-{}", i), fmt::format("Machine {}", i)}};
      model::MachineUpdateInfo info;
      info.version = fmt::format("0.4.{}", i % 13);
      if (i % 3 == 0) info.upgrade = varlith::core::version::UpgradeInfo{.latest = "0.4.13", .available = true, .can = true};
      u.info[m] = info;
      if (i % 10 == 1) u.states[m] = model::upgrade_state::Running{"downloading", "0.4.12", now};
      if (i % 10 == 2) u.states[m] = model::upgrade_state::Failed{"the update stopped", now};
      machines.push_back(m);
    }
  }
};

void BM_NewerReleaseOver50Machines(benchmark::State& state) {
  Fleet f;
  // Looked up once, outside the timed loop, while machine_update_chip looks it up again for each
  // machine that gets as far as its offer.
  auto latest = model::newest_known_release(f.u);
  int offers = 0;
  for (auto _ : state) {
    // Reset in each pass, so the counter tells the offers of one frame and not a sum that grows
    // with the iterations.
    offers = 0;
    for (const auto& m : f.machines)
      if (auto k = model::machine_kelm_version(f.u, m))
        if (auto v = model::newer_release(*k, latest)) offers++, benchmark::DoNotOptimize(v);
  }
  state.counters["offers"] = offers;
}
BENCHMARK(BM_NewerReleaseOver50Machines)->Unit(benchmark::kMicrosecond);

void BM_UpdateChipsOver50Machines(benchmark::State& state) {
  Fleet f;
  // Five seconds after the fleet's stamps, within the 60 s a failure shows, so the failed machines
  // take the outcome path and do not fall through to the offer.
  auto now = model::UpgradeTime{} + std::chrono::hours(1) + std::chrono::seconds(5);
  int chips = 0;
  for (auto _ : state) {
    chips = 0;
    for (const auto& m : f.machines)
      if (auto c = sidebar::machine_update_chip(f.u, m, "Machine", now)) chips++, benchmark::DoNotOptimize(c);
  }
  state.counters["chips"] = chips;
}
BENCHMARK(BM_UpdateChipsOver50Machines)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
