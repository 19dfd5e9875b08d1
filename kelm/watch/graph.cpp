// The coordinator and worker graph: per session, every agent pane as a
// node, with its workers, teammates and subagents below it. Computed afresh
// from the pane list on every request.
#include "kelm/watch/graph.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "kelm/watch/watcher.hpp"

namespace kelm::watch {

namespace {

// Leaves the key out when the string is empty. from_json then finds no key and keeps the field's
// empty default, so an empty field survives the round trip without being sent.
void put(Json& j, const char* k, const std::string& v) {
  if (!v.empty()) j[k] = v;
}

// True for an empty string as well, since no other character is found. paneLabel relies on this to
// pass over a window name made only of spaces.
bool blank(const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; }

// With outside set, the pane belongs to another session than the graph's: it shows its title
// instead of its task, carries its session name and takes no role or name from its agent team.
GraphNode paneNode(const Pane& p, bool outside) {
  GraphNode n;
  n.id = p.id;
  n.kind = "pane";
  n.agent = p.agent;
  n.label = paneLabel(p);
  n.detail = (!outside && p.orch && !p.orch->task.empty()) ? p.orch->task : p.title;
  // An open question or permission is what the person must see, whatever
  // the screen last said; the agent lists read a pending prompt the same way.
  n.state = p.prompt ? "waiting" : p.state;
  n.since = p.since;
  n.window = p.window;
  n.windowName = p.windowName;
  n.pane = p.pane;
  if (p.orch) {
    const Orch& o = *p.orch;
    n.role = o.role;
    n.run = o.run;
    n.done = o.done;
    n.summary = o.summary;
    n.worktree = o.worktree;
    n.fan = o.fan;
    n.adopted = o.adopted;
    n.about = o.about;
    n.brief = o.brief;
    n.briefState = o.briefState;
    n.briefAt = o.briefAt;
    n.orchTeam = o.team;
  }
  // Runs after the orch block on purpose: a pane that has both gets the team's role in place of
  // the orch one.
  if (!outside && p.team) {
    n.role = p.team->role;
    n.teamName = p.team->name;
  }
  // Filled for outside panes only, so an empty session on a pane node means the graph's own
  // session.
  if (outside) n.session = p.session;
  return n;
}

}  // namespace

// Writes id, kind, label and state even when empty; the other keys appear only when they hold
// something. A reader must take a missing flag as false and a missing briefAt as 0, as from_json
// does.
void to_json(Json& j, const GraphNode& v) {
  j = Json{{"id", v.id}, {"kind", v.kind}};
  put(j, "agent", v.agent);
  j["label"] = v.label;
  put(j, "detail", v.detail);
  j["state"] = v.state;
  if (v.since) j["since"] = *v.since;
  if (v.window) j["window"] = *v.window;
  put(j, "windowName", v.windowName);
  if (v.pane) j["pane"] = *v.pane;
  put(j, "role", v.role);
  put(j, "parent", v.parent);
  if (v.startedAt) j["startedAt"] = *v.startedAt;
  if (v.endedAt) j["endedAt"] = *v.endedAt;
  put(j, "run", v.run);
  if (v.done) j["done"] = true;
  put(j, "summary", v.summary);
  put(j, "worktree", v.worktree);
  put(j, "fan", v.fan);
  put(j, "session", v.session);
  if (v.adopted) j["adopted"] = true;
  put(j, "about", v.about);
  put(j, "brief", v.brief);
  put(j, "briefState", v.briefState);
  if (v.briefAt) j["briefAt"] = v.briefAt;
  // Two fields share the key "team": orchTeam wins, and the team's name is written only without
  // it. from_json tells them apart by JSON type, an object for the first and a string for the
  // second, so neither may change its shape alone.
  if (v.orchTeam)
    j["team"] = *v.orchTeam;
  else
    put(j, "team", v.teamName);
}

// Lenient: a key that is missing or of the wrong type is passed over without an error. Text,
// window, pane and team then keep what v already held, while flags, times and briefAt are reset,
// so v should be a fresh node.
void from_json(const Json& j, GraphNode& v) {
  auto text = [&](const char* k, std::string& out) {
    if (auto it = j.find(k); it != j.end() && it->is_string()) out = it->get<std::string>();
  };
  auto i64 = [&](const char* k) -> std::optional<int64_t> {
    if (auto it = j.find(k); it != j.end() && it->is_number_integer()) return it->get<int64_t>();
    return std::nullopt;
  };
  auto flag = [&](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_boolean() && it->get<bool>();
  };
  text("id", v.id);
  text("kind", v.kind);
  text("agent", v.agent);
  text("label", v.label);
  text("detail", v.detail);
  text("state", v.state);
  v.since = i64("since");
  if (auto w = i64("window")) v.window = int(*w);
  text("windowName", v.windowName);
  if (auto p = i64("pane")) v.pane = int(*p);
  text("role", v.role);
  text("parent", v.parent);
  v.startedAt = i64("startedAt");
  v.endedAt = i64("endedAt");
  text("run", v.run);
  v.done = flag("done");
  text("summary", v.summary);
  text("worktree", v.worktree);
  text("fan", v.fan);
  text("session", v.session);
  v.adopted = flag("adopted");
  text("about", v.about);
  text("brief", v.brief);
  text("briefState", v.briefState);
  v.briefAt = i64("briefAt").value_or(0);
  if (auto t = j.find("team"); t != j.end()) {
    if (t->is_object()) {
      OrchTeam o;
      if (auto r = t->find("run"); r != t->end() && r->is_string()) o.run = r->get<std::string>();
      if (auto m = t->find("members"); m != t->end() && m->is_number_integer()) o.members = m->get<int>();
      v.orchTeam = o;
    } else if (t->is_string()) {
      v.teamName = t->get<std::string>();
    }
  }
}

void to_json(Json& j, const GraphEdge& v) { j = Json{{"from", v.from}, {"to", v.to}, {"kind", v.kind}}; }

// nodes and edges start as empty arrays, so a graph without any gives [] and not null.
void to_json(Json& j, const Graph& v) {
  j = Json{{"v", v.v}, {"seq", v.seq}, {"session", v.session}, {"nodes", Json::array()}, {"edges", Json::array()}};
  for (const auto& n : v.nodes) j["nodes"].push_back(n);
  for (const auto& e : v.edges) j["edges"].push_back(e);
}

void to_json(Json& j, const GraphSummary& v) {
  j = Json{{"session", v.session}, {"nodes", v.nodes}, {"edges", v.edges}, {"working", v.working},
           {"waiting", v.waiting}};
}

// The first name that says something wins. With no team member, a window name of " " and an orch
// name "w1", the label is "w1"; the command is the last resort and may itself be empty.
std::string paneLabel(const Pane& p) {
  if (p.team && !p.team->member.empty()) return p.team->member;
  if (!blank(p.windowName)) return p.windowName;
  if (p.orch && !p.orch->name.empty()) return p.orch->name;
  if (!p.agent.empty()) return p.agent;
  return p.command;
}

// Adds the session's own panes first, then coordinators and workers from other sessions, then
// teammates and subagents. An edge is drawn only when both its ends become nodes, so a client can
// look up either end.
Graph BuildGraph(const std::string& session, const std::vector<Pane>& panes) {
  Graph g;
  g.session = session;
  std::vector<const Pane*> in;
  for (const auto& p : panes)
    if (p.session == session) in.push_back(&p);
  std::stable_sort(in.begin(), in.end(), [](const Pane* a, const Pane* b) {
    if (a->window != b->window) return a->window < b->window;
    return a->pane < b->pane;
  });
  // Filled completely before the first edge is drawn, so a worker that sorts ahead of its
  // coordinator still finds it.
  std::set<std::string> ids;
  for (const auto* p : in) ids.insert(p->id);
  auto parentOf = [](const Pane& p) { return p.orch ? p.orch->parent : std::string(); };

  for (const auto* p : in) {
    g.nodes.push_back(paneNode(*p, false));
    std::string par = parentOf(*p);
    // A pane that names itself as parent gets no edge. A parent in another session is left to the
    // loop over byID below.
    if (!par.empty() && par != p->id && ids.contains(par)) g.edges.push_back({par, p->id, "orch"});
    if (p->team && p->team->role == "teammate" && p->team->leadPane != p->id && ids.contains(p->team->leadPane))
      g.edges.push_back({p->team->leadPane, p->id, "team"});
  }
  // Covers the panes of all sessions, to find coordinators that live elsewhere. If an id came
  // twice, the first pane would be kept.
  std::map<std::string, const Pane*> byID;
  for (const auto& p : panes) byID.try_emplace(p.id, &p);
  std::set<std::string> outside;
  for (const auto* p : in) {
    std::string par = parentOf(*p);
    if (par.empty() || par == p->id || ids.contains(par)) continue;
    auto it = byID.find(par);
    // The parent's pane is not in the list, so the worker stays in the graph without an edge
    // upwards.
    if (it == byID.end()) continue;
    // insert tells whether the coordinator is new here: one outside coordinator with three workers
    // in this session gives one node and three edges.
    if (outside.insert(par).second) g.nodes.push_back(paneNode(*it->second, true));
    g.edges.push_back({par, p->id, "orch"});
  }
  // The other direction: workers elsewhere whose coordinator is in this session. It goes one level
  // down only, as ids is not extended with the panes added here.
  for (const auto& p : panes) {
    if (p.session == session || ids.contains(p.id)) continue;
    std::string par = parentOf(p);
    if (par.empty() || !ids.contains(par) || outside.contains(p.id)) continue;
    outside.insert(p.id);
    g.nodes.push_back(paneNode(p, true));
    g.edges.push_back({par, p.id, "orch"});
  }
  for (const auto* p : in) {
    if (p->team && p->team->role == "lead") {
      // Teammates with a pane in this session are nodes already and are matched by member name.
      // With teammates ann and bob and a pane for ann, only bob gets a node of kind "teammate".
      std::set<std::string> inPanes;
      for (const auto* q : in)
        if (q->team && q->team->leadPane == p->id) inPanes.insert(q->team->member);
      for (const auto& tm : p->teammates) {
        if (inPanes.contains(tm.name)) continue;
        GraphNode n;
        // The "tm-" part tells a teammate's id from a subagent's, which is the pane id, a slash
        // and the subagent's own id.
        n.id = p->id + "/tm-" + tm.name;
        n.kind = "teammate";
        n.agent = p->agent;
        n.label = tm.name;
        n.state = tm.state;
        n.role = "teammate";
        n.teamName = p->team->name;
        n.parent = p->id;
        g.nodes.push_back(std::move(n));
        g.edges.push_back({p->id, p->id + "/tm-" + tm.name, "team"});
      }
    }
    // Sorted in a copy because the panes are const here; items that started at the same time keep
    // their order.
    auto items = p->subagents.items;
    std::stable_sort(items.begin(), items.end(),
                     [](const SubagentItem& a, const SubagentItem& b) { return a.startedAt < b.startedAt; });
    for (const auto& it : items) {
      GraphNode n;
      n.id = p->id + "/" + it.id;
      n.kind = "subagent";
      n.agent = p->agent;
      n.label = it.type.empty() ? "subagent" : it.type;
      n.detail = it.description;
      n.state = it.state;
      n.parent = p->id;
      n.startedAt = it.startedAt;
      n.endedAt = it.endedAt;
      // The edge must come before the node: it reads n.id, which the move on the next line takes
      // away.
      g.edges.push_back({p->id, n.id, "subagent"});
      g.nodes.push_back(std::move(n));
    }
  }
  return g;
}

// One summary per session, in name order from the set. Sessions whose graph has no edge are left
// out, so panes with nothing above or below them are not listed.
std::vector<GraphSummary> Graphs(const std::vector<Pane>& panes) {
  std::set<std::string> names;
  for (const auto& p : panes) names.insert(p.session);
  std::vector<GraphSummary> out;
  for (const auto& s : names) {
    Graph g = BuildGraph(s, panes);
    if (g.edges.empty()) continue;
    GraphSummary sum{s, int(g.nodes.size()), int(g.edges.size()), 0, 0};
    // Counts over every node, outside panes, teammates and subagents included, so a coordinator
    // with workers in two sessions is counted in both summaries.
    for (const auto& n : g.nodes) {
      if (n.state == "working" || n.state == "running") ++sum.working;
      if (n.state == "waiting") ++sum.waiting;
    }
    out.push_back(std::move(sum));
  }
  return out;
}

// Counts workers by parent id over the whole list first, then marks the coordinators, so the order
// of the panes does not matter. Two panes with parent "%1" give "%1" a team of 2 if its inRun is
// set.
void markOrchTeams(std::vector<Pane>& panes) {
  std::map<std::string, int> members;
  for (const auto& p : panes)
    if (p.orch && !p.orch->parent.empty() && p.orch->parent != p.id) ++members[p.orch->parent];
  for (auto& p : panes) {
    if (!p.orch) continue;
    // Cleared before the test, so a pane that lost its workers does not keep an old team.
    p.orch->team.reset();
    auto it = members.find(p.id);
    if (!p.orch->inRun.empty() && it != members.end() && it->second > 0) p.orch->team = OrchTeam{p.orch->run, it->second};
  }
}

Graph Watcher::GraphOf(const std::string& session) {
  int64_t t = ms();
  std::lock_guard lk(mu_);
  Graph g = BuildGraph(session, visiblePanes(t));
  // Read under the same lock as the pane list, so the number belongs to the list the graph was
  // built from.
  g.seq = seq_;
  return g;
}

Json Watcher::GraphList() {
  int64_t t = ms();
  std::lock_guard lk(mu_);
  Json sessions = Json::array();
  for (const auto& s : Graphs(visiblePanes(t))) sessions.push_back(s);
  return Json{{"seq", seq_}, {"sessions", std::move(sessions)}, {"v", 1}};
}


}  // namespace kelm::watch
