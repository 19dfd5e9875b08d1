#pragma once
// The agent graph of one session of one machine as the views draw it: the
// machine's own answer, with the orchestration links that cross machines
// added from the agents every other machine reported. Pure: it reads its
// arguments only and keeps nothing.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app/model/agent_rows.hpp"
#include "desktop/core/records/graph.hpp"

namespace varlith {

using varlith::core::graph::Graph;
using varlith::core::graph::GraphEdge;
using varlith::core::graph::GraphNode;
using workspace::model::MachineAgents;

// What the model adds to an answer from the other machines: the remote
// coordinators of its panes, which go in front of its nodes, the remote
// workers (down to three levels below a local coordinator) with their
// subagents and teammates after them, and the edges after its own. Empty
// without `own_slug`, the slug of the answer's machine. Each id and edge
// joins once, counting the answer's own.
struct GraphAdditions {
  std::vector<GraphNode> front, back;
  std::vector<GraphEdge> edges;
  bool operator==(const GraphAdditions&) const = default;
};
GraphAdditions graph_model_additions(std::span<const GraphNode> nodes, std::span<const GraphEdge> edges,
                                     std::string_view own_slug, const std::vector<MachineAgents>& machines);
// The answer with its additions: the front, the answer's nodes, the rest.
// The answer is taken whole, so that a caller who moves it in copies no
// node of it.
Graph build_graph_model(Graph answer, std::string_view own_slug, const std::vector<MachineAgents>& machines);
Graph with_additions(Graph answer, GraphAdditions additions);

// A node for a pane of another machine, "{slug}/{pane}".
GraphNode make_remote_node(const MachineAgents& machine, const varlith::core::agents::AgentPane& pane,
                           std::string parent);

}  // namespace varlith
