/*
 * Models the graph as nodes and edges that refer to each other by text ids, along with short
 * summaries and the saved layouts. Most types go through a Decl that lists their keys, but a
 * node's team can be null, a text or an object, so NodeTeam has its own read and write. Equality
 * is defaulted throughout, which lets a whole graph be compared with an earlier one member by
 * member. Layouts take a separate path: decode_graph_state_map parses them into nested maps.
 */
#pragma once
// The coordinator and worker graph (GET /api/graph?session=) and the graph
// page's saved layouts (graph.json).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "desktop/core/json/record.hpp"

namespace varlith::core::graph {

struct TeamLead {
  std::string run;
  std::uint32_t members = 0;
  bool operator==(const TeamLead&) const = default;
};

// No team, an agent team's name, or the lead of a run of its own.
struct NodeTeam {
  // A default-made value holds monostate, so a node starts with no team. An empty text is still a
  // name: none() is then false and name() points to an empty string.
  std::variant<std::monostate, std::string, TeamLead> v;
  bool none() const { return std::holds_alternative<std::monostate>(v); }
  // Gives null when another alternative is held. The pointer leads into v, so it must not outlive
  // this object or an assignment to v.
  const std::string* name() const { return std::get_if<std::string>(&v); }
  const TeamLead* lead() const { return std::get_if<TeamLead>(&v); }
  bool operator==(const NodeTeam&) const = default;
};

struct GraphNode {
  std::string id, kind, agent, label, detail, state;
  std::int64_t since = 0;
  std::optional<std::int64_t> window;
  std::string windowName;
  std::optional<std::int64_t> pane;
  std::string role;
  NodeTeam team;
  std::string parent;
  std::int64_t startedAt = 0;
  std::optional<std::int64_t> endedAt;
  std::string run;
  bool done = false;
  std::string summary, worktree, fan, session;
  bool adopted = false;
  std::string about, brief, briefState;
  std::int64_t briefAt = 0;  // Unix seconds
  // Set by the graph page for nodes it draws on behalf of another machine;
  // no key of the answer fills them.
  std::string machine, machine_name;
  // Compares machine and machine_name too, so the same answer drawn for two machines gives unequal
  // nodes.
  bool operator==(const GraphNode&) const = default;
};

struct GraphEdge {
  std::string from, to, kind;
  bool operator==(const GraphEdge&) const = default;
};

// Nothing here checks that the ends of an edge are among the nodes. Equality depends on order: the
// same nodes listed differently make an unequal graph.
struct Graph {
  std::string session;
  std::vector<GraphNode> nodes;
  std::vector<GraphEdge> edges;
  bool operator==(const Graph&) const = default;
};

struct GraphSummary {
  std::string session;
  std::uint32_t nodes = 0, edges = 0, working = 0, waiting = 0;
  bool operator==(const GraphSummary&) const = default;
};

// graph.json: scope, then node, then the node's saved layout pair.
using StateEntry = std::unordered_map<std::string, std::array<float, 2>>;
using StateMap = std::unordered_map<std::string, StateEntry>;

// The graph page's file reader: a file that does not decode is an empty map.
json::Result<StateMap> decode_graph_state_map(std::string_view text);

}  // namespace varlith::core::graph

namespace varlith::core::json {

template <>
struct Decl<graph::TeamLead> {
  static constexpr std::string_view name = "TeamLead";
  static constexpr auto fields =
      std::tuple{field("run", &graph::TeamLead::run), field("members", &graph::TeamLead::members)};
};

// null, "api" and {"run": "r1", "members": 3} read as no team, a name and a lead, and write gives
// the same three forms back. A Decl could not express this, as it describes one object with fixed
// keys.
template <>
struct Traits<graph::NodeTeam> {
  static Status read(Reader& r, graph::NodeTeam& out);
  static void write(std::string& out, const graph::NodeTeam& v);
};

// machine and machine_name are left out on purpose of the key list; adding them would let an
// answer set what the page itself sets.
template <>
struct Decl<graph::GraphNode> {
  using N = graph::GraphNode;
  static constexpr std::string_view name = "GraphNode";
  static constexpr auto fields = std::tuple{
      field("id", &N::id, required), field("kind", &N::kind),       field("agent", &N::agent),
      field("label", &N::label),     field("detail", &N::detail),   field("state", &N::state),
      field("since", &N::since),     field("window", &N::window),   field("windowName", &N::windowName),
      field("pane", &N::pane),       field("role", &N::role),       field("team", &N::team),
      field("parent", &N::parent),   field("startedAt", &N::startedAt), field("endedAt", &N::endedAt),
      field("run", &N::run),         field("done", &N::done),       field("summary", &N::summary),
      field("worktree", &N::worktree), field("fan", &N::fan),       field("session", &N::session),
      field("adopted", &N::adopted), field("about", &N::about),     field("brief", &N::brief),
      field("briefState", &N::briefState), field("briefAt", &N::briefAt)};
};
template <>
struct Decl<graph::GraphEdge> {
  using E = graph::GraphEdge;
  static constexpr std::string_view name = "GraphEdge";
  static constexpr auto fields =
      std::tuple{field("from", &E::from, required), field("to", &E::to, required), field("kind", &E::kind)};
};
template <>
struct Decl<graph::Graph> {
  using G = graph::Graph;
  static constexpr std::string_view name = "Graph";
  static constexpr auto fields =
      std::tuple{field("session", &G::session), field("nodes", &G::nodes), field("edges", &G::edges)};
};
template <>
struct Decl<graph::GraphSummary> {
  using S = graph::GraphSummary;
  static constexpr std::string_view name = "GraphSummary";
  static constexpr auto fields =
      std::tuple{field("session", &S::session, required), field("nodes", &S::nodes), field("edges", &S::edges),
                 field("working", &S::working),               field("waiting", &S::waiting)};
};

}  // namespace varlith::core::json
