#include "desktop/app/model/orders.hpp"

#include <algorithm>
#include <tuple>
#include <utility>
#include <vector>

namespace varlith {

std::string_view slug_text(const SavedTarget& machine) {
  auto* r = std::get_if<RemoteTarget>(&machine);
  return r ? std::string_view(r->slug) : std::string_view();
}

bool machine_ref_order(const SavedTarget& a, const SavedTarget& b) {
  // The sort texts are "" and "~{slug}": this machine before every other,
  // one with an empty slug included.
  bool local_a = std::holds_alternative<LocalTarget>(a), local_b = std::holds_alternative<LocalTarget>(b);
  if (local_a || local_b) return local_a && !local_b;
  return slug_text(a) < slug_text(b);
}

namespace {

auto coordinator_worker_key(const SavedTarget& coordinator, const MachineRow& r) {
  return std::tuple(!(r.machine == coordinator), slug_text(r.machine), std::string_view(r.row.session), r.row.window,
                    std::string_view(r.row.id));
}

auto orphan_worker_key(const OrphanedWorker& w) { return std::tuple(slug_text(w.machine), std::string_view(w.pane.id)); }

// The keys point into the list's elements, which stay where they are until
// the keys are sorted.
template <class T, class Key>
void sort_by_keys(std::vector<T>& list, Key key) {
  using K = decltype(key(list.front()));
  std::vector<std::pair<K, std::size_t>> keyed;
  keyed.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); i++) keyed.emplace_back(key(list[i]), i);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<T> sorted;
  sorted.reserve(list.size());
  for (auto& k : keyed) sorted.push_back(std::move(list[k.second]));
  list = std::move(sorted);
}

}  // namespace

bool coordinator_worker_order(const SavedTarget& coordinator, const MachineRow& a, const MachineRow& b) {
  return coordinator_worker_key(coordinator, a) < coordinator_worker_key(coordinator, b);
}

bool orphan_worker_order(const OrphanedWorker& a, const OrphanedWorker& b) {
  return orphan_worker_key(a) < orphan_worker_key(b);
}

void sort_coordinator_workers(const SavedTarget& coordinator, std::vector<MachineRow>& rows) {
  if (rows.size() < 2) return;
  sort_by_keys(rows, [&](const MachineRow& r) { return coordinator_worker_key(coordinator, r); });
}

void sort_orphan_workers(std::vector<OrphanedWorker>& workers) {
  if (workers.size() < 2) return;
  sort_by_keys(workers, orphan_worker_key);
}

NodePositions node_positions(const std::vector<varlith::core::graph::GraphNode>& nodes) {
  NodePositions out;
  out.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); i++) out[nodes[i].id] = i;
  return out;
}

bool graph_child_order(const NodePositions& index, const std::string& a, const std::string& b) {
  return index.at(a) < index.at(b);
}

}  // namespace varlith
