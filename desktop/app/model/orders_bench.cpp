// The five list orders on 10,000 rows each, sorted afresh every round from
// the same shuffled list: machines by slug, a coordinator's workers, the
// orphaned workers, a graph node's children by their place in the answer,
// and a folder's documents by title and age (a whole folder's list, by the
// sort that makes each key once), each as the program sorts it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <numeric>
#include <random>

#include <fmt/format.h>

#include "desktop/app/model/orders.hpp"

namespace {

using namespace varlith;

constexpr int kRows = 10000;

template <class T>
std::vector<T> shuffled(std::vector<T> v) {
  std::mt19937 rng(7);
  std::shuffle(v.begin(), v.end(), rng);
  return v;
}

SavedTarget machine_of(int i) {
  if (i % 10 == 0) return LocalTarget{};
  return RemoteTarget{fmt::format("machine-{:03}", i % 97), fmt::format("Machine {}", i % 97)};
}

core::agents::AgentPane pane_of(int i) {
  core::agents::AgentPane p;
  p.id = fmt::format("%{}", i);
  p.session = fmt::format("s{}", i % 13);
  p.window = i % 9 - 2;
  return p;
}

// Each round sorts a fresh copy of the list; the copy is not timed.
template <class T, class Sort>
void list_sort_rounds(benchmark::State& state, const std::vector<T>& list, Sort sort) {
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<T> v = list;
    state.ResumeTiming();
    sort(v);
    benchmark::DoNotOptimize(v.data());
  }
  state.SetItemsProcessed(state.iterations() * std::int64_t(list.size()));
}

// With a comes-before test, by std::stable_sort.
template <class T, class Less>
void sort_rounds(benchmark::State& state, const std::vector<T>& list, Less less) {
  list_sort_rounds(state, list, [&](std::vector<T>& v) { std::stable_sort(v.begin(), v.end(), less); });
}

void BM_MachineRefOrder(benchmark::State& state) {
  std::vector<SavedTarget> v;
  for (int i = 0; i < kRows; i++) v.push_back(machine_of(i));
  sort_rounds(state, shuffled(std::move(v)), machine_ref_order);
}
BENCHMARK(BM_MachineRefOrder)->Unit(benchmark::kMicrosecond);

// As the tree sorts them: the places of a coordinator's workers among the
// rows, by the rows' order.
void BM_CoordinatorWorkerOrder(benchmark::State& state) {
  std::vector<MachineRow> rows;
  for (int i = 0; i < kRows; i++) rows.push_back({machine_of(i), pane_of(i)});
  const SavedTarget coordinator = RemoteTarget{"machine-005", "Machine 5"};
  std::vector<std::size_t> places(rows.size());
  std::iota(places.begin(), places.end(), 0);
  sort_rounds(state, shuffled(std::move(places)), [&](std::size_t a, std::size_t b) {
    return coordinator_worker_order(coordinator, rows[a], rows[b]);
  });
}
BENCHMARK(BM_CoordinatorWorkerOrder)->Unit(benchmark::kMicrosecond);

// The orphaned workers found, sorted where they stand (as pointers) before
// they are copied.
void BM_OrphanWorkerOrder(benchmark::State& state) {
  std::vector<OrphanedWorker> v;
  for (int i = 0; i < kRows; i++) v.push_back({pane_of(i), machine_of(i), PaneRef{LocalTarget{}, "%0"}});
  std::vector<const OrphanedWorker*> found;
  for (auto& w : v) found.push_back(&w);
  sort_rounds(state, shuffled(std::move(found)),
              [](const OrphanedWorker* a, const OrphanedWorker* b) { return orphan_worker_order(*a, *b); });
}
BENCHMARK(BM_OrphanWorkerOrder)->Unit(benchmark::kMicrosecond);

void BM_GraphChildOrder(benchmark::State& state) {
  std::vector<core::graph::GraphNode> nodes(kRows);
  std::vector<std::string> children;
  for (int i = 0; i < kRows; i++) {
    nodes[std::size_t(i)].id = fmt::format("main-pc/%{}", i);
    children.push_back(nodes[std::size_t(i)].id);
  }
  const NodePositions index = node_positions(nodes);
  sort_rounds(state, shuffled(std::move(children)),
              [&](const std::string& a, const std::string& b) { return graph_child_order(index, a, b); });
}
BENCHMARK(BM_GraphChildOrder)->Unit(benchmark::kMicrosecond);

void BM_FolderDocOrder(benchmark::State& state) {
  std::vector<core::docs::DocMeta> docs(kRows);
  for (int i = 0; i < kRows; i++) {
    docs[std::size_t(i)].title = fmt::format("{} plan {}", i % 3 ? "Release" : "release", i % 500);
    docs[std::size_t(i)].createdAt = 1797739200000 + i * 1000;
  }
  std::vector<std::uint64_t> at(kRows);
  std::iota(at.begin(), at.end(), 0);
  list_sort_rounds(state, shuffled(std::move(at)), [&](std::vector<std::uint64_t>& p) { sort_folder_docs(docs, p); });
}
BENCHMARK(BM_FolderDocOrder)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
