#pragma once
// The agent graph of one session of one machine as the views draw it: the
// machine's own answer, with the orchestration links that cross machines
// added from the agents every other machine reported. Pure: it reads its
// arguments only and keeps nothing.

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "desktop/app/model/agent_rows.hpp"
#include "desktop/core/records/graph.hpp"

namespace varlith {

using varlith::core::graph::Graph;
using varlith::core::graph::GraphEdge;
using varlith::core::graph::GraphNode;
using workspace::model::MachineAgents;

// The answer with the remote workers of its panes (down to three levels
// below a local coordinator), their subagents and teammates, and the remote
// coordinators of its panes. `own_slug` is the slug of the answer's
// machine; without one the answer comes back as it is.
Graph build_graph_model(const Graph& answer, std::string_view own_slug, const std::vector<MachineAgents>& machines);

// A node for a pane of another machine, "{slug}/{pane}".
GraphNode make_remote_node(const MachineAgents& machine, const varlith::core::agents::AgentPane& pane,
                           std::string parent);
// The pane's subagents under the parent node, each id once.
void add_subagent_nodes(const MachineAgents& machine, const varlith::core::agents::AgentPane& pane,
                        const std::string& parent_id, std::unordered_set<std::string>& ids, Graph& out);
// Appends the edge unless an equal one is there.
void add_graph_edge(Graph& g, std::string from, std::string to, std::string kind);

}  // namespace varlith
