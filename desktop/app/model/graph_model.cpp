#include "desktop/app/model/graph_model.hpp"

#include <algorithm>

namespace varlith {

namespace ca = varlith::core::agents;
namespace cg = varlith::core::graph;

namespace {

constexpr std::uint32_t kRemoteDepth = 3;

const ca::AgentPane* pane_with_id(const MachineAgents& m, std::string_view id) {
  for (auto& p : m.panes)
    if (p.id == id) return &p;
  return nullptr;
}

// A node of the build joins the model only when its id is new.
bool take_id(std::unordered_set<std::string>& ids, const std::string& id) { return ids.insert(id).second; }

void add_teammates(const MachineAgents& peer, const ca::AgentPane& lead, const GraphNode& node,
                   std::unordered_set<std::string>& ids, Graph& out) {
  std::vector<const ca::AgentPane*> mates;
  for (auto& t : peer.panes)
    if (t.id != lead.id && t.team && t.team->role == "teammate" && t.team->leadPane == lead.id) mates.push_back(&t);
  for (auto* t : mates) {
    GraphNode m = make_remote_node(peer, *t, node.id);
    m.role = "teammate";
    if (!t->team->member.empty()) m.label = t->team->member;
    if (!take_id(ids, m.id)) continue;
    std::string id = m.id;
    out.nodes.push_back(std::move(m));
    add_graph_edge(out, node.id, id, "team");
    add_subagent_nodes(peer, *t, id, ids, out);
  }
  if (!lead.teammates) return;
  for (auto& e : *lead.teammates) {
    bool has_pane = std::any_of(mates.begin(), mates.end(), [&](const ca::AgentPane* t) { return t->team->member == e.name; });
    if (has_pane) continue;
    std::string id = node.id + "/tm-" + e.name;
    if (!take_id(ids, id)) continue;
    GraphNode n;
    n.id = id;
    n.kind = "teammate";
    n.agent = lead.agent;
    n.label = e.name;
    n.state = e.state;
    n.role = "teammate";
    n.parent = node.id;
    n.session = lead.session;
    n.machine = peer.slug;
    n.machine_name = peer.name;
    out.nodes.push_back(std::move(n));
    add_graph_edge(out, node.id, id, "team");
  }
}

}  // namespace

void add_graph_edge(Graph& g, std::string from, std::string to, std::string kind) {
  for (auto& e : g.edges)
    if (e.from == from && e.to == to && e.kind == kind) return;
  g.edges.push_back(GraphEdge{std::move(from), std::move(to), std::move(kind)});
}

GraphNode make_remote_node(const MachineAgents& machine, const ca::AgentPane& a, std::string parent) {
  const ca::PaneOrch orch = a.orch.value_or(ca::PaneOrch{});
  GraphNode n;
  n.id = machine.slug + "/" + a.id;
  n.kind = "pane";
  n.agent = a.agent;
  auto named = machine.labels.find(a.id);
  for (const std::string* s : {named != machine.labels.end() ? &named->second : nullptr, &orch.name, &a.title, &a.id})
    if (s && !s->empty()) {
      n.label = *s;
      break;
    }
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

void add_subagent_nodes(const MachineAgents& machine, const ca::AgentPane& a, const std::string& parent_id,
                        std::unordered_set<std::string>& ids, Graph& out) {
  if (!a.subagents) return;
  for (auto& s : a.subagents->items) {
    std::string id = parent_id + "/" + s.id;
    if (!take_id(ids, id)) continue;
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
    out.nodes.push_back(std::move(n));
    add_graph_edge(out, parent_id, id, "subagent");
  }
}

Graph build_graph_model(const Graph& answer, std::string_view own_slug, const std::vector<MachineAgents>& machines) {
  Graph out = answer;
  if (own_slug.empty()) return out;
  std::unordered_set<std::string> ids;
  for (auto& n : out.nodes) ids.insert(n.id);
  std::vector<std::string> local_panes;
  for (auto& n : answer.nodes)
    if (n.kind == "pane" && n.machine.empty()) local_panes.push_back(n.id);
  auto is_local_pane = [&](std::string_view id) {
    return std::find(local_panes.begin(), local_panes.end(), id) != local_panes.end();
  };
  std::vector<const MachineAgents*> peers;
  for (auto& m : machines)
    if (m.online && !m.slug.empty() && m.slug != own_slug) peers.push_back(&m);

  // Workers on other machines of this session's panes, and theirs below.
  struct Pending {
    std::string pane, parent;
    std::uint32_t depth = 0;
  };
  for (const MachineAgents* peer : peers) {
    std::vector<Pending> stack;
    for (auto& w : peer->panes) {
      if (!w.orch) continue;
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
      if (!take_id(ids, n.id)) continue;
      std::string id = n.id;
      out.nodes.push_back(n);
      add_graph_edge(out, e.parent, id, a->orch && a->orch->role == "worker" ? "orch" : "spawn");
      add_subagent_nodes(*peer, *a, id, ids, out);
      if (a->team && a->team->role == "lead") add_teammates(*peer, *a, n, ids, out);
      if (e.depth + 1 <= kRemoteDepth)
        for (auto& c : peer->panes)
          if (c.orch && c.orch->parent == a->id) stack.push_back({c.id, id, e.depth + 1});
    }
  }

  // Coordinators on other machines of this session's panes, in front.
  for (auto& l : answer.nodes) {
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
    if (take_id(ids, id)) out.nodes.insert(out.nodes.begin(), make_remote_node(**peer, *a, std::string()));
    add_graph_edge(out, id, l.id, "orch");
  }
  return out;
}

}  // namespace varlith
