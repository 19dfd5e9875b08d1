#pragma once
// The fixed orders the sidebar, the graph page and the documents page sort
// their lists by: each a comes-before test for std::stable_sort, so equal
// elements keep the order their list was built in. Texts compare byte for
// byte, capitals before small letters.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "desktop/app/model/pane_refs.hpp"
#include "desktop/core/records/agents.hpp"
#include "desktop/core/records/graph.hpp"
#include "desktop/core/records/helpers.hpp"

namespace varlith {

// A sidebar row: an agent row with the machine it was read from.
struct MachineRow {
  SavedTarget machine;
  varlith::core::agents::AgentPane row;
};

// A worker whose coordinator on another, loaded machine is no longer there.
struct OrphanedWorker {
  varlith::core::agents::AgentPane pane;
  SavedTarget machine;
  PaneRef coordinator;
};

// Empty for this machine, the slug for another.
std::string_view slug_text(const SavedTarget& machine);

// This machine first, then the others by slug; the name takes no part.
bool machine_ref_order(const SavedTarget& a, const SavedTarget& b);
// Rows on the coordinator's machine first, then by slug, session, window
// (signed) and pane id (as text).
bool coordinator_worker_order(const SavedTarget& coordinator, const MachineRow& a, const MachineRow& b);
// By the worker's slug, then its pane id.
bool orphan_worker_order(const OrphanedWorker& a, const OrphanedWorker& b);

// Node id to its position in the graph page's node list; of two nodes with
// one id the later position holds.
using NodePositions = std::unordered_map<std::string, std::size_t>;
NodePositions node_positions(std::span<const varlith::core::graph::GraphNode> nodes);
// Both ids must be in the index.
bool graph_child_order(const NodePositions& index, const std::string& a, const std::string& b);

using varlith::core::records::folder_doc_order;
using varlith::core::records::sort_folder_docs;

}  // namespace varlith
