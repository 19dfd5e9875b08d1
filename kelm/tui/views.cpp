/*
 * Turns the app's current snapshot into table rows for sessions, windows, panes and agents, and
 * turns keys pressed on those rows into actions. A row carries an id, and the key methods act on
 * that id rather than on a position, because the snapshot may have been replaced since the row was
 * built. Enter leads from sessions to windows to panes and on to a pane's output. Writes go
 * through app.call, with kills and closes behind app.confirm, and key returns false for a key it
 * leaves to its caller.
 */
#include "kelm/tui/views.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "kelm/base/format.hpp"
#include "kelm/tui/app.hpp"
#include "kelm/tui/ci.hpp"
#include "kelm/tui/figures.hpp"

namespace kelm::tui {
namespace {

// Returns a reference, so a session without an entry gets a static empty vector that outlives the
// call. Using find keeps the lookup from adding entries to the snapshot.
template <typename T>
const std::vector<T>& of(const std::map<std::string, std::vector<T>>& m, const std::string& session) {
  static const std::vector<T> none;
  auto it = m.find(session);
  return it == m.end() ? none : it->second;
}

// The keys of the panes and agents views once the session and pane are known.
bool paneKey(App& app, const std::string& key, const std::string& session, const std::string& pane) {
  if (key == "a") {
    app.attachPane(session, pane);
    return true;
  }
  if (key == "enter" || key == "l") {
    app.showPane(session, pane);
    return true;
  }
  return false;
}

// paneKey answers enter and a (and l, which is not listed); for o and R it returns false, leaving
// them to the caller.
const std::vector<Hint> kPaneHints = {{"enter", "output"}, {"a", "attach to it"}, {"o", "adopt"}, {"R", "release"}};

}  // namespace

// A coordinator returns before the done check, so it is shown with its run and without a tick even
// when done. A worker named "reviewer" that is done gives "reviewer ✓"; without a name its role
// stands there.
std::string orchText(const AgentPane& p) {
  if (!p.orch) return "";
  if (p.orch->role == "coordinator") return "coordinator " + p.orch->run;
  std::string t = p.orch->name.empty() ? p.orch->role : p.orch->name;
  return p.orch->done ? t + " ✓" : t;
}

// The pointer leads into the snapshot's own vector, so it is good only while that snapshot lives
// unchanged. The same holds for agentPane.
const AgentSession* agentSession(const Snap& s, const std::string& name) {
  for (const auto& a : s.agents.sessions)
    if (a.name == name) return &a;
  return nullptr;
}

const AgentPane* agentPane(const Snap& s, const std::string& id) {
  for (const auto& p : s.agents.panes)
    if (p.id == id) return &p;
  return nullptr;
}

// p points into the snapshot, so app.snap is handed over beside it. A pane without an agent has no
// target.
std::optional<Target> localTarget(const App& app, const std::string& id) {
  const AgentPane* p = agentPane(*app.snap, id);
  if (!p) return std::nullopt;
  return Target{id, "", app.snap, p};
}

// Sessions.

std::vector<std::string> SessionsView::header() const {
  return {"NAME", "WINDOWS", "AGENTS", "STATE", "ATTACHED", "AGE", "CURRENT WINDOW"};
}

std::vector<Hint> SessionsView::hints() const {
  return {{"enter", "windows"}, {"p", "panes"}, {"a", "attach"}, {"n", "new"}, {"ctrl-d", "kill"}};
}

std::vector<Row> SessionsView::rows(App& app) const {
  const Snap& s = *app.snap;
  std::vector<Row> out;
  out.reserve(s.sessions.size());
  for (const auto& se : s.sessions) {
    // A session without an agent record passes null here, and agentSummary still yields a text and
    // a colour for it.
    auto [text, color] = agentSummary(agentSession(s, se.Name));
    // The id is the bare name; the " *" that marks the shared session goes into the cell alone, so
    // the key method never sends it. Created counts seconds and ago takes milliseconds, hence the
    // factor of 1000; a zero leaves the age blank.
    out.push_back(makeRow(se.Name,
                          {se.Name == app.shared ? se.Name + " *" : se.Name, std::to_string(se.Windows),
                           se.Agents > 0 ? std::to_string(se.Agents) : "", text, std::to_string(se.Attached),
                           se.Created > 0 ? ago(se.Created * 1000) : "", se.CurrentWindow},
                          fg(color)));
  }
  return out;
}

// "n" comes before the row check, so a session can be made while the table is empty.
bool SessionsView::key(App& app, const std::string& key, const Row* row) const {
  if (key == "n") {
    app.prompt("New session name", [&app](const std::string& text) {
      if (trim(text).empty()) return;
      app.call("POST", "/api/sessions", Json{{"name", text}}, "made session " + text);
    });
    return true;
  }
  if (!row) return false;
  // The name as it is now: a later snapshot never moves the action elsewhere.
  const std::string name = row->id;
  if (key == "a") {
    app.attach(name, {});
    return true;
  }
  if (key == "p") {
    app.push(tablePage(std::make_shared<PanesView>(name, "", "")));
    return true;
  }
  if (key == "enter") {
    app.push(tablePage(std::make_shared<WindowsView>(name)));
    return true;
  }
  if (key == "ctrl-d") {
    // The answer comes after this method has returned, when row may be gone, so the lambda holds
    // its own copy of the name.
    app.confirm("Kill session " + name + " and everything running in it?", [&app, name] {
      // Escaping keeps a name with a slash or a space within one path segment.
      app.call("DELETE", "/api/sessions/" + path_escape(name), std::nullopt, "killed session " + name);
    });
    return true;
  }
  return false;
}

// Windows.

std::vector<std::string> WindowsView::header() const {
  return {"#", "NAME", "PANES", "COMMAND", "AGENT", "STATE", "TURN", "CI", "REPO"};
}

std::vector<Hint> WindowsView::hints() const {
  return {{"enter", "panes"}, {"a", "attach"}, {"c", "CI in browser"}, {"n", "new"}, {"ctrl-d", "close"}};
}

std::vector<Row> WindowsView::rows(App& app) const {
  const Snap& s = *app.snap;
  std::vector<Row> out;
  for (const auto& w : of(s.windows, session)) {
    // Picks the pane that stands for the window: the highest stateRank wins, and the strict
    // comparison keeps the first pane on a tie. The session must match too, since window indexes
    // repeat from one session to another.
    const AgentPane* best = nullptr;
    for (const auto& p : s.agents.panes)
      if (p.session == session && p.window == w.index && (!best || stateRank(p.state) > stateRank(best->state)))
        best = &p;
    // The row's id is the window id, such as "@1", while agent panes and CI runs are matched by
    // the window's index.
    out.push_back(makeRow(w.id,
                          {std::to_string(w.index), w.active ? w.name + " *" : w.name, std::to_string(w.panes),
                           w.command, best ? best->agent : "", best ? best->state : "", best ? turnAge(best) : "",
                           ciMark(windowRun(s, session, w.index)).first, w.repo},
                          fg(best ? stateColor(best->state) : 51)));
  }
  return out;
}

bool WindowsView::key(App& app, const std::string& key, const Row* row) const {
  // Attaching concerns the whole session, so it needs no row.
  if (key == "a") {
    app.attach(session, {});
    return true;
  }
  if (key == "c") {
    // The row knows just the window's id, and ciURL takes an index, so the window is looked up
    // again in the current snapshot. If it is gone nothing opens, but the key still counts as
    // handled.
    if (row)
      for (const auto& w : of(app.snap->windows, session))
        if (w.id == row->id) {
          openURL(app, ciURL(*app.snap, session, w.index));
          break;
        }
    return true;
  }
  if (key == "n") {
    // The callback copies session instead of capturing this, so it does not depend on the view
    // still existing when the prompt is answered. A blank answer is sent as an empty agent.
    app.prompt("New window: agent (blank for a shell, or claude, codex, opencode, pi)",
               [&app, session = session](const std::string& text) {
                 app.call("POST", "/api/windows", Json{{"session", session}, {"agent", std::string(trim(text))}},
                          "opened a window in " + session);
               });
    return true;
  }
  if (!row) return false;
  // Taken from the NAME cell, so the active window reads "build *" in the question, in the message
  // and in the scope of the panes view.
  std::string shown = row->cells.size() > 1 ? row->cells[1] : "";
  if (key == "enter") {
    app.push(tablePage(std::make_shared<PanesView>(session, row->id, shown)));
    return true;
  }
  if (key == "ctrl-d") {
    app.confirm("Close window " + shown + " in " + session + "?", [&app, session = session, id = row->id, shown] {
      // The id needs escaping: "@1" travels as "%401".
      app.call("DELETE", "/api/windows?session=" + query_escape(session) + "&window=" + query_escape(id),
               std::nullopt, "closed " + shown);
    });
    return true;
  }
  return false;
}

// Panes.

std::vector<std::string> PanesView::header() const {
  return {"PANE", "WINDOW", "COMMAND", "AGENT", "STATE", "TURN", "ORCH", "TITLE"};
}

std::vector<Hint> PanesView::hints() const { return kPaneHints; }

std::vector<Row> PanesView::rows(App& app) const {
  const Snap& s = *app.snap;
  std::vector<Row> out;
  for (const auto& p : of(s.panes, session)) {
    // Compares window ids; an empty one lets every pane of the session through.
    if (!window.empty() && p.windowId != window) continue;
    const AgentPane* a = agentPane(s, p.id);
    // A pane without an agent stops at these three cells, leaving the other five columns unfilled.
    std::vector<std::string> cells = {p.id, fmt::format("{} {}", p.window, p.windowName), p.command};
    if (a) {
      std::vector<std::string> more = {a->agent, a->state, turnAge(a), orchText(*a), a->title};
      cells.insert(cells.end(), more.begin(), more.end());
    }
    out.push_back(makeRow(p.id, std::move(cells), fg(a ? stateColor(a->state) : 51)));
  }
  return out;
}

bool PanesView::key(App& app, const std::string& key, const Row* row) const {
  if (!row) return false;
  return paneKey(app, key, session, row->id);
}

std::optional<Target> PanesView::paneTarget(App& app, const Row& row) const { return localTarget(app, row.id); }

// Agents.

std::vector<std::string> AgentsView::header() const {
  return {"PANE", "SESSION", "WINDOW", "AGENT", "STATE", "TURN", "SUB", "ORCH", "TITLE"};
}

std::vector<Hint> AgentsView::hints() const { return kPaneHints; }

std::vector<Row> AgentsView::rows(App& app) const {
  const Snap& s = *app.snap;
  std::vector<const AgentPane*> panes;
  panes.reserve(s.agents.panes.size());
  for (const auto& p : s.agents.panes) panes.push_back(&p);
  // Sorts pointers into the snapshot, so no pane is copied. The stable sort keeps the snapshot's
  // order among panes of equal rank, so rows of one state do not trade places.
  std::stable_sort(panes.begin(), panes.end(),
                   [](const AgentPane* a, const AgentPane* b) { return stateRank(a->state) > stateRank(b->state); });
  std::vector<Row> out;
  out.reserve(panes.size());
  for (const AgentPane* p : panes)
    out.push_back(makeRow(p->id,
                          {p->id, p->session, fmt::format("{} {}", p->window, p->windowName), p->agent,
                           p->source == "report" ? p->state + " (reported)" : p->state, turnAge(p),
                           p->subagentsRunning > 0 ? std::to_string(p->subagentsRunning) : "", orchText(*p),
                           p->title},
                          fg(stateColor(p->state))));
  return out;
}

bool AgentsView::key(App& app, const std::string& key, const Row* row) const {
  if (!row) return false;
  // The table mixes sessions, so the pane's session comes from the current snapshot. An agent that
  // has left it since the row was drawn takes no key.
  const AgentPane* p = agentPane(*app.snap, row->id);
  if (!p) return false;
  return paneKey(app, key, p->session, p->id);
}

std::optional<Target> AgentsView::paneTarget(App& app, const Row& row) const { return localTarget(app, row.id); }

}  // namespace kelm::tui
