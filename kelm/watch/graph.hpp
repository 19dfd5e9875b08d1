#pragma once
// The coordinator and worker graph: per session, every agent pane as a
// node, with its workers, teammates and subagents below it. Computed afresh
// from the pane list on every request.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelm/watch/records.hpp"

namespace kelm::watch {

struct GraphNode {
  std::string id, kind, agent, label, detail, state;
  std::optional<int64_t> since;
  std::optional<int> window;
  std::string windowName;
  std::optional<int> pane;
  std::string role, parent;
  std::optional<int64_t> startedAt, endedAt;
  std::string run;
  bool done = false;
  std::string summary, worktree, fan, session;
  bool adopted = false;
  std::string about, brief, briefState;
  int64_t briefAt = 0;
  std::string teamName;
  std::optional<OrchTeam> orchTeam;
};
struct GraphEdge {
  std::string from, to, kind;
};
struct Graph {
  int v = 1;
  int64_t seq = 0;
  std::string session;
  std::vector<GraphNode> nodes;
  std::vector<GraphEdge> edges;
};
struct GraphSummary {
  std::string session;
  int nodes = 0, edges = 0, working = 0, waiting = 0;
};
void to_json(Json& j, const GraphNode& v);
void from_json(const Json& j, GraphNode& v);
void to_json(Json& j, const GraphEdge& v);
void to_json(Json& j, const Graph& v);
void to_json(Json& j, const GraphSummary& v);
Graph BuildGraph(const std::string& session, const std::vector<Pane>& panes);
std::vector<GraphSummary> Graphs(const std::vector<Pane>& panes);
void markOrchTeams(std::vector<Pane>& panes);
std::string paneLabel(const Pane& p);

}  // namespace kelm::watch
