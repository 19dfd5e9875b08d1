// The adoption check on a chain of 32 coordinators and over 500 agent rows
// of three machines, as a drag entering a window row runs it; and the graph
// model of a session whose 100 panes each have a worker on three peers.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "desktop/app/model/adoption.hpp"
#include "desktop/app/model/graph_model.hpp"

namespace {

using namespace varlith;
namespace model = varlith::workspace::model;
namespace agents = varlith::core::agents;

const RemoteTarget kStudio{"studio", "Studio"}, kAttic{"attic", "Attic"};

// An empty parent leaves orch unset, so the row is the top of its own tree; otherwise it is a
// worker of that parent.
AgentPane row(std::string id, std::string parent) {
  AgentPane a;
  a.id = std::move(id), a.session = "s", a.agent = "claude";
  if (!parent.empty()) a.orch = agents::PaneOrch{.run = "r", .role = "worker", .parent = std::move(parent)};
  return a;
}

struct Rows {
  model::AgentRows rows;
  model::Sessions sessions;
  model::Machines machines;
  model::Graphs graphs;
  // Slug and name must equal those of kStudio and kAttic: a parent's slug is resolved to a target
  // built from both, and the rows are keyed by that target.
  Rows() { machines.account_machines = {{.slug = "studio", .name = "Studio"}, {.slug = "attic", .name = "Attic"}}; }
  // The local slug is "here", so the parent "here/%1" on a peer leads back to %1 on this machine.
  AgentTree tree() { return AgentTree{rows, sessions, machines, graphs, "here", "This machine", nullptr}; }
};

void BM_CheckAdoptionChain32(benchmark::State& state) {
  Rows r;
  auto& here = r.rows.agent_rows[LocalTarget{}];
  // %33 has 33 agents above it. The walk starts at %32 with count 0 and meets the limit at %0 with
  // count 32, the longest walk the check makes.
  for (int i = 0; i <= 33; i++) here.push_back(row(fmt::format("%{}", i), i ? fmt::format("%{}", i - 1) : ""));
  here.push_back(row("%x", ""));
  AgentTree tree = r.tree();
  for (auto _ : state) benchmark::DoNotOptimize(check_adoption(tree, PaneRef{LocalTarget{}, "%x"}, PaneRef{LocalTarget{}, "%33"}));
}
BENCHMARK(BM_CheckAdoptionChain32);

void BM_CheckAdoption500Rows(benchmark::State& state) {
  Rows r;
  // One coordinator with 60 workers over three machines, the rest in
  // shallow trees of their own.
  r.rows.agent_rows[LocalTarget{}].push_back(row("%1", ""));
  for (int i = 0; i < 20; i++) {
    r.rows.agent_rows[LocalTarget{}].push_back(row(fmt::format("%{}", 100 + i), "%1"));
    r.rows.agent_rows[kStudio].push_back(row(fmt::format("%{}", 200 + i), "here/%1"));
    r.rows.agent_rows[kAttic].push_back(row(fmt::format("%{}", 300 + i), "here/%1"));
  }
  // i and i - 3 leave the same remainder by 3 and so fall on the same machine, as a bare parent id
  // requires: %1013 works for %1010, both on studio. Multiples of 5 get no parent, which keeps the
  // chains short.
  for (int i = 0; i < 439; i++) {
    SavedTarget m = i % 3 == 0 ? SavedTarget{LocalTarget{}} : i % 3 == 1 ? SavedTarget{kStudio} : SavedTarget{kAttic};
    r.rows.agent_rows[m].push_back(row(fmt::format("%{}", 1000 + i), i % 5 ? fmt::format("%{}", 1000 + i - 3) : ""));
  }
  AgentTree tree = r.tree();
  for (auto _ : state) benchmark::DoNotOptimize(check_adoption(tree, PaneRef{LocalTarget{}, "%1"}, PaneRef{kStudio, "%1003"}));
}
BENCHMARK(BM_CheckAdoption500Rows);

void BM_GraphModel3PeersOf100(benchmark::State& state) {
  Graph answer{"s", {}, {}};
  for (int i = 0; i < 100; i++) {
    GraphNode n;
    n.id = fmt::format("%{}", i), n.kind = "pane";
    answer.nodes.push_back(std::move(n));
  }
  std::vector<MachineAgents> peers;
  for (const char* slug : {"a", "b", "c"}) {
    MachineAgents m{slug, slug, true, {}, {}};
    // The parent's slug is the "home" handed to build_graph_model below, and its ids are those of
    // the nodes, so each node is named by one worker on each peer.
    for (int i = 0; i < 100; i++) m.panes.push_back(row(fmt::format("%{}", i), fmt::format("home/%{}", i)));
    peers.push_back(std::move(m));
  }
  for (auto _ : state) benchmark::DoNotOptimize(build_graph_model(answer, "home", peers));
}
BENCHMARK(BM_GraphModel3PeersOf100);

}  // namespace

BENCHMARK_MAIN();
