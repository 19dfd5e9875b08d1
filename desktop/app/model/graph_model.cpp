/*
 * Extends one machine's agent graph with the panes of other machines that are linked to it by
 * orchestration parents. A link across machines is a parent written as slug, slash, pane id; a
 * parent on the same machine is the bare pane id. build_graph_model gathers the additions while
 * the answer is still whole, then merges them with it. The gathering walks down from local panes
 * to workers on peers first, then up from local panes to coordinators on peers, and both passes
 * share one set of ids and one of edges, so nothing is added twice.
 */
#include "desktop/app/model/graph_model.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <unordered_set>

namespace varlith {

namespace ca = varlith::core::agents;
namespace cg = varlith::core::graph;

namespace {

// Depth counts from 0 at the worker directly under a local pane, so with 3 a chain shows at most
// four panes on the peer, at depths 0 to 3.
constexpr std::uint32_t kRemoteDepth = 3;

// The pointer goes into the machine's own pane list, so it holds only while that list is
// unchanged; null when no pane has the id.
const ca::AgentPane* pane_with_id(const MachineAgents& m, std::string_view id) {
  for (auto& p : m.panes)
    if (p.id == id) return &p;
  return nullptr;
}

// The additions being made. The answer's ids and edges are gathered only
// once something is to be added: most answers have no link to another
// machine, and a session of many agents should not pay a set of them for
// every answer.
struct Adding {
  // Views of the caller's vectors, which must stay alive and unmoved while the additions are made.
  std::span<const GraphNode> nodes;
  std::span<const GraphEdge> edges;
  GraphAdditions out;
  std::optional<std::unordered_set<std::string>> ids;
  std::optional<std::unordered_set<std::string>> edge_keys;

  // The NUL between the parts keeps different edges from sharing a key: without it, "a" to "bc"
  // and "ab" to "c" would read the same.
  static std::string edge_key(std::string_view from, std::string_view to, std::string_view kind) {
    std::string k;
    k.reserve(from.size() + to.size() + kind.size() + 2);
    k.append(from).push_back('\0');
    k.append(to).push_back('\0');
    k.append(kind);
    return k;
  }
  // A node joins only when its id is new.
  bool take_id(const std::string& id) {
    // The set starts from the answer's ids and then also takes each added one, so a later repeat
    // from either source is refused.
    if (!ids) {
      ids.emplace();
      ids->reserve(nodes.size());
      for (const auto& n : nodes) ids->insert(n.id);
    }
    return ids->insert(id).second;
  }
  // An edge joins unless an equal one is there.
  void edge(std::string from, std::string to, std::string kind) {
    if (!edge_keys) {
      edge_keys.emplace();
      edge_keys->reserve(edges.size());
      for (const auto& e : edges) edge_keys->insert(edge_key(e.from, e.to, e.kind));
    }
    // The key is built before the strings are moved into the edge; the other order would key on
    // emptied strings.
    if (edge_keys->insert(edge_key(from, to, kind)).second)
      out.edges.push_back(GraphEdge{std::move(from), std::move(to), std::move(kind)});
  }

  // The pane's subagents under the parent node.
  void subagents(const MachineAgents& machine, const ca::AgentPane& a, const std::string& parent_id) {
    if (!a.subagents) return;
    for (auto& s : a.subagents->items) {
      // Ids nest under the parent: subagent "s1" of "m2/%7" becomes "m2/%7/s1".
      std::string id = parent_id + "/" + s.id;
      if (!take_id(id)) continue;
      GraphNode n;
      n.id = id;
      n.kind = "subagent";
      n.agent = s.type.empty() ? "subagent" : s.type;
      n.label = s.description.empty() ? s.type : s.description;
      n.state = s.state;
      n.parent = parent_id;
      n.startedAt = s.startedAt;
      n.endedAt = s.endedAt;
      n.session = a.session;
      n.machine = machine.slug;
      n.machine_name = machine.name;
      out.back.push_back(std::move(n));
      edge(parent_id, id, "subagent");
    }
  }

  // Teammates come from two sources: panes that name this lead, then the lead's own list for
  // members without a pane. Panes go first because their nodes carry more and can have subagents
  // of their own.
  void teammates(const MachineAgents& peer, const ca::AgentPane& lead, const std::string& lead_id) {
    std::vector<const ca::AgentPane*> mates;
    for (auto& t : peer.panes)
      if (t.id != lead.id && t.team && t.team->role == "teammate" && t.team->leadPane == lead.id) mates.push_back(&t);
    for (auto* t : mates) {
      GraphNode m = make_remote_node(peer, *t, lead_id);
      m.role = "teammate";
      if (!t->team->member.empty()) m.label = t->team->member;
      if (!take_id(m.id)) continue;
      std::string id = m.id;
      out.back.push_back(std::move(m));
      edge(lead_id, id, "team");
      subagents(peer, *t, id);
    }
    if (!lead.teammates) return;
    for (auto& e : *lead.teammates) {
      bool has_pane =
          std::any_of(mates.begin(), mates.end(), [&](const ca::AgentPane* t) { return t->team->member == e.name; });
      if (has_pane) continue;
      // The "tm-" prefix keeps a member apart from a subagent of the same lead whose id is the
      // same word.
      std::string id = lead_id + "/tm-" + e.name;
      if (!take_id(id)) continue;
      GraphNode n;
      n.id = id;
      n.kind = "teammate";
      n.agent = lead.agent;
      n.label = e.name;
      n.state = e.state;
      n.role = "teammate";
      n.parent = lead_id;
      n.session = lead.session;
      n.machine = peer.slug;
      n.machine_name = peer.name;
      out.back.push_back(std::move(n));
      edge(lead_id, id, "team");
    }
  }
};

}  // namespace

// The machine's slug goes before the pane id because pane ids can repeat between machines: "%7" on
// "m2" becomes "m2/%7".
GraphNode make_remote_node(const MachineAgents& machine, const ca::AgentPane& a, std::string parent) {
  const ca::PaneOrch orch = a.orch.value_or(ca::PaneOrch{});
  GraphNode n;
  n.id = machine.slug + "/" + a.id;
  n.kind = "pane";
  n.agent = a.agent;
  auto named = machine.labels.find(a.id);
  // The first name that isn't empty wins: the machine's label for the pane, the orchestration
  // name, the title, then the id.
  for (const std::string* s : {named != machine.labels.end() ? &named->second : nullptr, &orch.name, &a.title, &a.id})
    if (s && !s->empty()) {
      n.label = *s;
      break;
    }
  // An open prompt overrides the reported state.
  n.state = a.prompt ? "waiting" : a.state;
  n.since = a.since;
  n.window = a.window;
  n.pane = a.pane;
  n.role = orch.role;
  n.run = orch.run;
  n.worktree = orch.worktree;
  n.about = orch.about;
  n.brief = orch.brief;
  n.briefState = orch.briefState;
  n.done = orch.done;
  n.adopted = orch.adopted;
  n.briefAt = orch.briefAt;
  // Only a pane that has a parent itself gets a team count, and it counts direct children on its
  // own machine, not grandchildren.
  if (!orch.parent.empty()) {
    std::uint32_t members = 0;
    for (auto& p : machine.panes)
      if (p.orch && p.orch->parent == a.id) members++;
    if (members >= 1) n.team.v = cg::TeamLead{orch.run, members};
  }
  n.parent = std::move(parent);
  n.session = a.session;
  n.machine = machine.slug;
  n.machine_name = machine.name;
  return n;
}

GraphAdditions graph_model_additions(std::span<const GraphNode> nodes, std::span<const GraphEdge> edges,
                                     std::string_view own_slug, const std::vector<MachineAgents>& machines) {
  // Without an own slug no parent can be recognised as pointing at this machine, so nothing is
  // added.
  if (own_slug.empty()) return {};
  std::vector<const MachineAgents*> peers;
  for (auto& m : machines)
    if (m.online && !m.slug.empty() && m.slug != own_slug) peers.push_back(&m);
  if (peers.empty()) return {};
  Adding add{nodes, edges, {}, {}, {}};
  std::optional<std::unordered_set<std::string_view>> local_panes;
  auto is_local_pane = [&](std::string_view id) {
    if (!local_panes) {
      local_panes.emplace();
      for (auto& n : nodes)
        if (n.kind == "pane" && n.machine.empty()) local_panes->insert(n.id);
    }
    return local_panes->contains(id);
  };

  // Workers on other machines of this session's panes, and theirs below.
  struct Pending {
    std::string pane, parent;
    std::uint32_t depth = 0;
  };
  for (const MachineAgents* peer : peers) {
    std::vector<Pending> stack;
    for (auto& w : peer->panes) {
      if (!w.orch) continue;
      // With own slug "m1", a parent "m1/%4" gives "%4", and the pane is taken up only if the
      // answer has that local pane.
      const std::string& parent = w.orch->parent;
      auto slash = parent.find('/');
      if (slash == std::string::npos || std::string_view(parent).substr(0, slash) != own_slug) continue;
      std::string y = parent.substr(slash + 1);
      if (is_local_pane(y)) stack.push_back({w.id, y, 0});
    }
    while (!stack.empty()) {
      Pending e = std::move(stack.back());
      stack.pop_back();
      const ca::AgentPane* a = pane_with_id(*peer, e.pane);
      if (!a) continue;
      GraphNode n = make_remote_node(*peer, *a, e.parent);
      // A refused id also ends the walk there, so panes that name each other as parent can't loop
      // forever.
      if (!add.take_id(n.id)) continue;
      std::string id = n.id;
      add.out.back.push_back(std::move(n));
      add.edge(e.parent, id, a->orch && a->orch->role == "worker" ? "orch" : "spawn");
      add.subagents(*peer, *a, id);
      if (a->team && a->team->role == "lead") add.teammates(*peer, *a, id);
      if (e.depth + 1 <= kRemoteDepth)
        for (auto& c : peer->panes)
          if (c.orch && c.orch->parent == a->id) stack.push_back({c.id, id, e.depth + 1});
    }
  }

  // Coordinators on other machines of this session's panes, in front, the
  // one found last first.
  for (auto& l : nodes) {
    if (l.kind != "pane" || !l.machine.empty()) continue;
    auto slash = l.parent.find('/');
    if (slash == std::string::npos) continue;
    std::string x = l.parent.substr(0, slash), y = l.parent.substr(slash + 1);
    if (y.empty() || y[0] != '%' || x == own_slug) continue;
    auto peer = std::find_if(peers.begin(), peers.end(), [&](const MachineAgents* m) { return m->slug == x; });
    if (peer == peers.end()) continue;
    const ca::AgentPane* a = pane_with_id(**peer, y);
    if (!a) continue;
    std::string id = x + "/" + y;
    // Several local panes can share a coordinator: its node is added once, but each pane still
    // gets its edge.
    if (add.take_id(id)) add.out.front.push_back(make_remote_node(**peer, *a, std::string()));
    add.edge(id, l.id, "orch");
  }
  std::reverse(add.out.front.begin(), add.out.front.end());
  // A member of a local isn't moved implicitly on return, so without std::move the vectors would
  // be copied.
  return std::move(add.out);
}

Graph with_additions(Graph answer, GraphAdditions additions) {
  Graph out;
  out.session = std::move(answer.session);
  // With nothing to put in front, the answer's vector is taken over whole instead of moving its
  // nodes one by one.
  if (additions.front.empty()) out.nodes = std::move(answer.nodes);
  else {
    out.nodes = std::move(additions.front);
    out.nodes.reserve(out.nodes.size() + answer.nodes.size() + additions.back.size());
    std::move(answer.nodes.begin(), answer.nodes.end(), std::back_inserter(out.nodes));
  }
  std::move(additions.back.begin(), additions.back.end(), std::back_inserter(out.nodes));
  out.edges = std::move(answer.edges);
  std::move(additions.edges.begin(), additions.edges.end(), std::back_inserter(out.edges));
  return out;
}

Graph build_graph_model(Graph answer, std::string_view own_slug, const std::vector<MachineAgents>& machines) {
  // This must finish before the answer is moved, since it reads the answer's nodes and edges in
  // place.
  GraphAdditions additions = graph_model_additions(answer.nodes, answer.edges, own_slug, machines);
  return with_additions(std::move(answer), std::move(additions));
}

}  // namespace varlith
