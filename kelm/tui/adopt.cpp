/*
 * Shows the coding agents' runs as foldable trees and lets a person adopt an agent into a run or
 * release it. Rows are rebuilt from the current snapshot on each call, while the folded state
 * lives in the App. Adopting goes in steps: adoptKey opens a ParentView page, enter there asks for
 * a role and then for confirmation, and only then is the request posted. Because a snapshot may be
 * replaced between those steps, the callbacks carry copied strings rather than pane pointers.
 */
#include "kelm/tui/adopt.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include "kelm/base/format.hpp"
#include "kelm/tui/app.hpp"
#include "kelm/tui/figures.hpp"
#include "kelm/tui/views.hpp"

namespace kelm::tui {
namespace {

// The pane the person acts from, as the agent records who asked.
std::string byPane() {
  // getenv returns null when the variable is unset, as it is outside tmux, and a string must not
  // be built from null; the empty string stands for no pane.
  const char* p = std::getenv("TMUX_PANE");
  return p ? p : "";
}

// Flattens one run's tree into table rows, each parent before its children. The pointers in kids
// lead into the snapshot's panes, so a Walk must not outlive the snapshot it was built from.
struct Walk {
  const App& app;
  std::map<std::string, std::vector<const AgentPane*>> kids;
  std::vector<Row>& out;

  // The prefix holds the branch drawing of all levels above, and each level of recursion adds one
  // piece to it. The parent is the id of the row above in the tree, which for the roots is the
  // run's heading.
  void run(const std::vector<const AgentPane*>& list, const std::string& prefix, const std::string& parent) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      const AgentPane& p = *list[i];
      bool last = i + 1 == list.size();
      auto k = kids.find(p.id);
      bool has = k != kids.end() && !k->second.empty();
      Row r;
      r.id = p.id;
      r.parent = parent;
      r.kids = has;
      r.open = isOpen(app.folded, p.id, true);
      // Needs orch to be set, which holds because rows() collects only panes that have it.
      const OrchInfo& o = *p.orch;
      std::string name = o.role == "coordinator" ? "coordinator" : o.name;
      if (o.done) name += " ✓";
      std::string summary = !o.summary.empty() ? o.summary : !o.brief.empty() ? o.brief : p.title;
      // The muted colour needs both conditions: a worker marked done that is still busy keeps the
      // colour of its state.
      r.color = fg(o.done && p.state == "idle" ? 245 : stateColor(p.state));
      std::string mark(has ? (r.open ? kOpenMark : kClosedMark) : kLeafMark);
      r.cells = {prefix + std::string(last ? kLastBranch : kBranch) + mark + name,
                 p.id,
                 p.agent,
                 p.state,
                 turnAge(&p),
                 fmt::format("{}:{}", p.session, p.window),
                 summary};
      out.push_back(std::move(r));
      // The row has been moved from, so its open flag is read from the stored copy. Below a last
      // sibling the prefix gets the other continuation piece, since no further sibling follows for
      // a line to lead to.
      if (has && out.back().open)
        run(k->second, prefix + std::string(last ? kLastContinue : kContinue), p.id);
    }
  }
};

}  // namespace

std::vector<std::string> OrchView::header() const {
  return {"NAME", "PANE", "AGENT", "STATE", "TURN", "WHERE", "SUMMARY"};
}

std::vector<Hint> OrchView::hints() const {
  return {{"←/→", "fold"}, {"enter", "output"}, {"a", "attach to it"}, {"r", "read"},
          {"d", "diff"},   {"o", "adopt"},      {"R", "release"},      {"ctrl-d", "stop"}};
}

// Panes without a run are left out, and the map puts the runs in name order. All member ids of a
// run are gathered before any pane is placed, because a parent may come later in the snapshot than
// its child.
std::vector<Row> OrchView::rows(App& app) const {
  std::map<std::string, std::vector<const AgentPane*>> runs;
  for (const auto& p : app.snap->agents.panes)
    if (p.orch && !p.orch->run.empty()) runs[p.orch->run].push_back(&p);
  std::vector<Row> out;
  for (const auto& [run, members] : runs) {
    std::set<std::string> inRun;
    for (const auto* p : members) inRun.insert(p->id);
    Walk w{app, {}, out};
    std::vector<const AgentPane*> roots;
    int working = 0;
    for (const auto* p : members) {
      working += p->state == "working";
      const OrchInfo& o = *p->orch;
      // A pane whose parent is not in this run, say because that pane has closed, is shown at the
      // top level rather than dropped. A coordinator is always a root, even with a parent
      // recorded.
      if (o.parent.empty() || !inRun.contains(o.parent) || o.role == "coordinator")
        roots.push_back(p);
      else
        w.kids[o.parent].push_back(p);
    }
    Row r;
    // The "run:" prefix sets headings apart from pane ids; paneTarget() and key() rely on it.
    r.id = "run:" + run;
    r.kids = true;
    r.open = isOpen(app.folded, r.id, true);
    r.color = fg(213);
    r.cells = {std::string(r.open ? kOpenMark : kClosedMark) + run,      "", "", fmt::format("{} working", working), "",
               "", fmt::format("{} panes", members.size())};
    out.push_back(std::move(r));
    if (out.back().open) w.run(roots, " ", "run:" + run);
  }
  return out;
}

std::optional<Target> OrchView::paneTarget(App& app, const Row& row) const {
  if (row.id.starts_with("run:")) return std::nullopt;
  return localTarget(app, row.id);
}

bool OrchView::key(App& app, const std::string& key, const Row* row) const {
  if (!row) return false;
  if (treeKey(app, key, *row)) return true;
  if (row->id.starts_with("run:")) {
    if (key != "enter") return false;
    // The map records what is folded, so storing the present open state flips the row: an open one
    // is stored as true and closes.
    app.folded[row->id] = row->open;
    return true;
  }
  const AgentPane* p = agentPane(*app.snap, row->id);
  if (!p) return false;
  // Copies: the snapshot may be replaced before a question is answered.
  const std::string id = p->id, session = p->session;
  if (key == "a") {
    app.attachPane(session, id);
  } else if (key == "d") {
    app.output("kelm worker diff " + id, {"worker", "diff", id, "--stat"});
  } else if (key == "r") {
    app.output("kelm worker read " + id, {"worker", "read", id});
  } else if (key == "enter") {
    app.showPane(session, id);
  } else if (key == "ctrl-d") {
    app.confirm("Stop worker " + orchText(*p) + " (" + id + ") and close its pane?",
                [&app, id] { app.runQuiet("stopped " + id, {"worker", "stop", id, "--yes"}); });
  } else {
    return false;
  }
  return true;
}

// An agent that already works for someone must be released first, so this stops before the choice
// of a parent.
void adoptKey(App& app, const std::optional<Target>& t) {
  if (!t) return app.flashMsg("no coding agent here to adopt", true);
  if (t->worker())
    return app.flashMsg(fmt::format("{} already works for {} (run {}): R lets it go first", t->id, t->p->orch->parent,
                                    t->p->orch->run),
                        true);
  app.push(tablePage(std::make_shared<ParentView>(*t)));
}

void releaseKey(App& app, const std::optional<Target>& t) {
  if (!t) return app.flashMsg("no coding agent here", true);
  if (!t->worker()) return app.flashMsg(t->id + " is no one's worker", true);
  // The id is copied because the answer may come after the caller's target is gone.
  std::string id = t->id;
  app.confirm(fmt::format("let {} go from {} (run {})?", t->label(), t->p->orch->parent, t->p->orch->run),
              [&app, id] {
                app.call("POST", "/api/orch/release", Json{{"pane", id}, {"by", byPane()}},
                         id + " is no one's worker now");
              });
}

std::vector<std::string> ParentView::header() const { return {"NAME", "PANE", "AGENT", "ROLE", "WHERE", "STATE"}; }

std::vector<Hint> ParentView::hints() const { return {{"enter", "adopt under it"}, {"esc", "cancel"}}; }

std::vector<Row> ParentView::rows(App& app) const {
  // Coordinators come first, then other members of a run, then everyone else. The stable sort
  // keeps snapshot order within a rank: ranks 2, 0, 1, 0 become 0, 0, 1, 2 with the two
  // coordinators in their former order. The child itself is left out, so it cannot be adopted
  // under itself.
  auto rank = [](const AgentPane* p) {
    if (!p->orch) return 2;
    if (p->orch->role == "coordinator") return 0;
    return p->orch->run.empty() ? 2 : 1;
  };
  std::vector<const AgentPane*> panes;
  for (const auto& p : app.snap->agents.panes)
    if (p.id != child.id) panes.push_back(&p);
  std::stable_sort(panes.begin(), panes.end(), [&](const auto* a, const auto* b) { return rank(a) < rank(b); });
  std::vector<Row> out;
  for (const auto* p : panes) {
    std::string role;
    if (p->orch) role = p->orch->run.empty() ? p->orch->role : p->orch->role + " · " + p->orch->run;
    std::string name = p->orch && !p->orch->name.empty() ? p->orch->name : p->title;
    out.push_back(makeRow(p->id, {name, p->id, p->agent, role, fmt::format("{}:{}", p->session, p->window), p->state},
                          fg(stateColor(p->state))));
  }
  return out;
}

bool ParentView::key(App& app, const std::string& key, const Row* row) const {
  if (key != "enter" || !row) return false;
  // What was chosen, kept as it was: the answer may come after a new snapshot.
  const std::string parent = row->id, childId = child.id, label = child.label();
  app.prompt("Role of " + childId + " (why it is brought in; empty for none)",
             [&app, parent, childId, label](const std::string& typed) {
               // A role of blanks alone becomes empty here, and the question then leaves out the
               // "as" part.
               std::string role(trim(typed));
               std::string question = fmt::format("adopt {} under {}", label, parent);
               if (!role.empty()) question += " as " + role;
               app.confirm(question + "?", [&app, parent, childId, role] {
                 // Closes the page of possible parents before the request is sent; the size check
                 // keeps the last page on the stack.
                 if (app.stack.size() > 1) app.pop();
                 app.call("POST", "/api/orch/adopt",
                          Json{{"parent", parent}, {"child", childId}, {"about", role}, {"by", byPane()}},
                          childId + " works for " + parent + " now");
               });
             });
  return true;
}

}  // namespace kelm::tui
