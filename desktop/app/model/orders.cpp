/*
 * Comparators that put machines, workers and graph nodes in a fixed order, mostly by comparing
 * tuples of keys from left to right. Graph children are instead compared through an index of
 * positions, which has to be built from the node list first.
 */
#include "desktop/app/model/orders.hpp"

#include <tuple>

namespace varlith {

// The view points into `machine` and must not outlive it.
std::string_view slug_text(const SavedTarget& machine) {
  auto* r = std::get_if<RemoteTarget>(&machine);
  return r ? std::string_view(r->slug) : std::string_view();
}

bool machine_ref_order(const SavedTarget& a, const SavedTarget& b) {
  // The sort texts are "" and "~{slug}": this machine before every other,
  // one with an empty slug included.
  bool local_a = std::holds_alternative<LocalTarget>(a), local_b = std::holds_alternative<LocalTarget>(b);
  // Two local targets give false both ways, as a sort needs for equal elements.
  if (local_a || local_b) return local_a && !local_b;
  return slug_text(a) < slug_text(b);
}

bool coordinator_worker_order(const SavedTarget& coordinator, const MachineRow& a, const MachineRow& b) {
  auto key = [&](const MachineRow& r) {
    // False sorts before true, so the negated test puts the coordinator's own machine first.
    return std::tuple(!(r.machine == coordinator), slug_text(r.machine), std::string_view(r.row.session),
                      r.row.window, std::string_view(r.row.id));
  };
  return key(a) < key(b);
}

bool orphan_worker_order(const OrphanedWorker& a, const OrphanedWorker& b) {
  // Ids compare as text: "%10" comes before "%9".
  return std::tuple(slug_text(a.machine), std::string_view(a.pane.id)) <
         std::tuple(slug_text(b.machine), std::string_view(b.pane.id));
}

NodePositions node_positions(std::span<const varlith::core::graph::GraphNode> nodes) {
  NodePositions out;
  out.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); i++) out[nodes[i].id] = i;
  return out;
}

bool graph_child_order(const NodePositions& index, const std::string& a, const std::string& b) {
  // `at` throws `std::out_of_range` for an id that is not indexed.
  return index.at(a) < index.at(b);
}

}  // namespace varlith
