/*
 * Builds table rows from the snapshot in app.snap and answers keys on them, for a foldable tree
 * and for flat tables that open one another. The tree's row ids carry a path, "m:<slug>",
 * "s:<slug>/<session>" or "w:<slug>/<session>/<index>"; rows() writes them, and key() and
 * paneTarget() take them apart, so both sides must change together. The flat views use a bare
 * slug, session name or window index as the id and keep the rest of the path in their members.
 * Rows are built anew on each call, and folding survives between calls because app.folded is keyed
 * by row id.
 */
#include "kelm/tui/nodes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "kelm/tui/app.hpp"
#include "kelm/tui/cells.hpp"
#include "kelm/tui/ci.hpp"
#include "kelm/tui/figures.hpp"
#include "kelm/tui/views.hpp"

namespace kelm::tui {
namespace {

// One machine of the tree before it becomes rows. m points into the snapshot's machines, so a Node
// must not outlive that snapshot. It is null only for the entry nodesOf adds for this machine,
// which has here set.
struct Node {
  std::string slug, name;
  bool here = false;
  const Machine* m = nullptr;
};

// Agent counts added up over a machine's sessions. With both at zero the text is empty and the
// cell stays blank; with one working it reads "1 working, 0 waiting".
struct Sums {
  int64_t working = 0, waiting = 0;
  std::string text() const {
    return working + waiting > 0 ? fmt::format("{} working, {} waiting", working, waiting) : "";
  }
};

// "codex idle, claude waiting" and the colour of the first agent in it that
// asks for more attention than an idle one.
template <typename Agents>
std::pair<std::string, int> listAgents(const Agents& agents) {
  std::string text;
  // 51 is both the default and the sign that no colour has been chosen yet, so a later agent
  // cannot replace an earlier choice: "claude working, codex waiting" keeps the colour of working.
  int color = 51;
  for (const auto& a : agents) {
    if (!text.empty()) text += ", ";
    text += a.agent + " " + a.state;
    if (color == 51 && stateRank(a.state) > 1) color = stateColor(a.state);
  }
  return {text, color};
}

// Matches panes on session and window together, because two sessions can both have a window 0. The
// agents are listed in the snapshot's pane order.
std::pair<std::string, int> localWindowAgents(const Snap& s, const std::string& session, int64_t window) {
  std::vector<const AgentPane*> in;
  for (const auto& p : s.agents.panes)
    if (p.session == session && p.window == window) in.push_back(&p);
  // Gives listAgents the two fields it reads without copying strings. The references point into
  // s.agents.panes, so they hold for the length of this call.
  struct Ref {
    const std::string &agent, &state;
  };
  std::vector<Ref> refs;
  for (const auto* p : in) refs.push_back({p->agent, p->state});
  return listAgents(refs);
}

// Copies the three counts into an AgentSession so that agentSummary words remote sessions just as
// it does local ones. A session without an agents record gets empty text, which lets attachedOr
// fill the cell.
std::pair<std::string, int> remoteSummary(const RemoteSession& rs) {
  if (!rs.agents) return {"", 51};
  AgentSession a;
  a.working = rs.agents->working;
  a.waiting = rs.agents->waiting;
  a.idle = rs.agents->idle;
  return agentSummary(&a);
}

// Agents win over attached clients: the count shows only when there is no agent text, and a count
// of zero leaves the cell empty.
std::string attachedOr(std::string text, int64_t attached) {
  if (text.empty() && attached > 0) return fmt::format("{} attached", attached);
  return text;
}

std::string_view mark(bool open) { return open ? kOpenMark : kClosedMark; }

// "w:<slug>/<session>/<index>" read back.
struct WindowId {
  std::string slug, session, index;
};
// The first slash ends the slug and the last one starts the index, so a session name may hold
// slashes itself: "box1/a/b/2" gives "box1", "a/b" and "2". The slug may be empty, as in
// "/work/0"; with fewer than two slashes there is no result.
std::optional<WindowId> windowId(const std::string& rest) {
  auto slash = rest.find('/');
  if (slash == std::string::npos) return std::nullopt;
  std::string tail = rest.substr(slash + 1);
  auto last = tail.rfind('/');
  if (last == std::string::npos) return std::nullopt;
  return WindowId{rest.substr(0, slash), tail.substr(0, last), tail.substr(last + 1)};
}

// The whole string has to be a number that fits: "12" gives 12, while "", "12x" and an overflowing
// value give 0.
int64_t decimal(std::string_view s) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  return ec == std::errc() && end == s.data() + s.size() ? n : 0;
}

// Lists the machines in display order, with exactly one entry added for this machine when the
// snapshot's list does not have it.
std::vector<Node> nodesOf(const Snap& s) {
  std::vector<Node> nodes;
  bool anyHere = false;
  for (const auto& m : s.machines) {
    // An empty own slug matches nothing, so a listed machine with an empty slug is not taken for
    // this one.
    Node n{m.slug, m.name.empty() ? m.hostname : m.name, !s.version.slug.empty() && s.version.slug == m.slug, &m};
    anyHere |= n.here;
    nodes.push_back(std::move(n));
  }
  if (!anyHere) nodes.push_back({s.version.slug, s.version.hostname, true, nullptr});
  auto online = [](const Node& n) { return n.m && n.m->online; };
  std::vector<std::pair<std::string, Node>> keyed;
  // std::move is only a cast here; the node is moved when the pair is built, after lowerText has
  // produced the sort key from its name.
  for (auto& n : nodes) keyed.emplace_back(lowerText(n.name), std::move(n));
  // This machine comes first, then online machines, then offline ones, each group by lowercased
  // name. So beta, Alpha, an offline aardvark and box1 (here) become box1, Alpha, beta, aardvark.
  // The stable sort keeps snapshot order for equal names.
  std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
    if (a.second.here != b.second.here) return a.second.here;
    if (online(a.second) != online(b.second)) return online(a.second);
    return a.first < b.first;
  });
  nodes.clear();
  for (auto& k : keyed) nodes.push_back(std::move(k.second));
  return nodes;
}

// Adds this machine's rows from the snapshot's own sessions, windows and panes. It never reads
// n.m, which may be null here.
void hereRows(App& app, const Node& n, const std::string& label, std::vector<Row>& out) {
  const Snap& s = *app.snap;
  Sums sums;
  for (const auto& a : s.agents.sessions) {
    sums.working += a.working;
    sums.waiting += a.waiting;
  }
  Row m;
  m.id = "m:" + n.slug;
  // Machines start unfolded and sessions start folded, by the last argument of isOpen; a fold kept
  // in app.folded under the row id takes over from it.
  m.open = isOpen(app.folded, m.id, true);
  m.kids = !s.sessions.empty();
  m.color = fg(sums.waiting > 0 ? 214 : 51);
  m.cells = {std::string(mark(m.open)) + label, "online", sums.text(),
             s.version.osPretty + " · " + plural(int64_t(s.sessions.size()), "session")};
  // Both values are taken before the row is moved into out, as m must not be read after that.
  bool open = m.open;
  std::string machineId = m.id;
  out.push_back(std::move(m));
  if (!open) return;
  for (std::size_t i = 0; i < s.sessions.size(); ++i) {
    const Session& se = s.sessions[i];
    bool lastSession = i + 1 == s.sessions.size();
    // A session with no entry in s.windows, or an empty one, becomes a leaf that cannot be
    // unfolded.
    auto wit = s.windows.find(se.Name);
    Row r;
    r.id = "s:" + n.slug + "/" + se.Name;
    r.parent = machineId;
    r.kids = wit != s.windows.end() && !wit->second.empty();
    r.open = isOpen(app.folded, r.id, false);
    auto [text, color] = agentSummary(agentSession(s, se.Name));
    r.color = fg(color);
    r.cells = {" " + std::string(lastSession ? kLastBranch : kBranch) +
                   std::string(r.kids ? mark(r.open) : kLeafMark) + se.Name,
               attachedOr(text, se.Attached), "", se.Command};
    bool showWindows = r.kids && r.open;
    std::string sessionId = r.id;
    out.push_back(std::move(r));
    if (!showWindows) continue;
    // wit is a real entry at this point, because showWindows needs r.kids and that was set only
    // after the end check.
    const auto& windows = wit->second;
    for (std::size_t j = 0; j < windows.size(); ++j) {
      const Window& w = windows[j];
      auto [agents, wcolor] = localWindowAgents(s, se.Name, w.index);
      std::string detail = w.command;
      // A CI mark goes in front of the command, as in "✗ build · vim"; without one the command
      // stands alone.
      if (auto ci = ciMark(windowRun(s, se.Name, w.index)).first; !ci.empty()) detail = ci + " · " + detail;
      // Below the last session the continuation piece changes as well, so no branch line runs on
      // past the end of the tree.
      Row wr = makeRow("w:" + n.slug + "/" + se.Name + "/" + std::to_string(w.index),
                       {" " + std::string(lastSession ? kLastContinue : kContinue) +
                            std::string(j + 1 == windows.size() ? kLastBranch : kBranch) + std::string(kLeafMark) +
                            std::to_string(w.index) + " " + w.name,
                        agents, "", detail},
                       fg(wcolor));
      wr.parent = sessionId;
      out.push_back(std::move(wr));
    }
  }
}

// Same row shapes and ids as hereRows, but read from the machine's own record, so n.m must not be
// null. Sessions without an agents record add nothing to the sums.
void remoteRows(App& app, const Node& n, const std::string& label, std::vector<Row>& out) {
  const Machine& mc = *n.m;
  Sums sums;
  for (const auto& rs : mc.sessions)
    if (rs.agents) {
      sums.working += rs.agents->working;
      sums.waiting += rs.agents->waiting;
    }
  Row m;
  m.id = "m:" + n.slug;
  m.open = isOpen(app.folded, m.id, true);
  m.kids = !mc.sessions.empty();
  m.color = fg(sums.waiting > 0 ? 214 : 51);
  m.cells = {std::string(mark(m.open)) + label, "online", sums.text(),
             mc.osPretty + " · " + plural(int64_t(mc.sessions.size()), "session")};
  bool open = m.open;
  std::string machineId = m.id;
  out.push_back(std::move(m));
  if (!open) return;
  for (std::size_t i = 0; i < mc.sessions.size(); ++i) {
    const RemoteSession& rs = mc.sessions[i];
    bool lastSession = i + 1 == mc.sessions.size();
    Row r;
    r.id = "s:" + n.slug + "/" + rs.name;
    r.parent = machineId;
    // Unfolding depends on windowList, while the detail cell prints the separate count rs.windows.
    // A session that reports one window with an empty list is a leaf that still says "1 window".
    r.kids = !rs.windowList.empty();
    r.open = isOpen(app.folded, r.id, false);
    auto [text, color] = remoteSummary(rs);
    r.color = fg(color);
    r.cells = {" " + std::string(lastSession ? kLastBranch : kBranch) +
                   std::string(r.kids ? mark(r.open) : kLeafMark) + rs.name,
               attachedOr(text, rs.attached), "", plural(rs.windows, "window")};
    bool showWindows = r.kids && r.open;
    std::string sessionId = r.id;
    out.push_back(std::move(r));
    if (!showWindows) continue;
    for (std::size_t j = 0; j < rs.windowList.size(); ++j) {
      const RemoteWindow& w = rs.windowList[j];
      auto [agents, wcolor] = listAgents(w.agents);
      Row wr = makeRow("w:" + n.slug + "/" + rs.name + "/" + std::to_string(w.index),
                       {" " + std::string(lastSession ? kLastContinue : kContinue) +
                            std::string(j + 1 == rs.windowList.size() ? kLastBranch : kBranch) +
                            std::string(kLeafMark) + std::to_string(w.index) + " " + w.name,
                        agents, "", w.command},
                       fg(wcolor));
      wr.parent = sessionId;
      out.push_back(std::move(wr));
    }
  }
}

// The result points into s, and is null once the machine has left the list; callers then show no
// rows.
const Machine* machineBySlug(const Snap& s, const std::string& slug) {
  for (const auto& m : s.machines)
    if (m.slug == slug) return &m;
  return nullptr;
}

}  // namespace

// The tree.

std::vector<std::string> NodesView::header() const { return {"NAME", "STATE", "AGENTS", "DETAIL"}; }

std::vector<Hint> NodesView::hints() const {
  return {{"←/→", "fold"},          {"enter", "attach"}, {"a", "attach"},
          {"c", "CI in browser"}, {"o", "adopt"},      {"R", "release"}};
}

// n.m can be read unchecked after the n.here test, since only this machine's entry can lack it. An
// offline machine is a single row without children, even if its record still has sessions.
std::vector<Row> NodesView::rows(App& app) const {
  std::vector<Row> out;
  for (const Node& n : nodesOf(*app.snap)) {
    std::string label = n.here ? n.name + " (here)" : n.name;
    if (n.here)
      hereRows(app, n, label, out);
    else if (n.m->online)
      remoteRows(app, n, label, out);
    else
      out.push_back(makeRow("m:" + n.slug, {"  " + label, "offline " + ago(n.m->seen), "", n.m->osPretty}, fg(245)));
  }
  return out;
}

// Finds the first agent pane in the window that the row names. A session or machine row, a
// malformed id or a window without agents gives no target.
std::optional<Target> NodesView::paneTarget(App& app, const Row& row) const {
  if (!row.id.starts_with("w:")) return std::nullopt;
  auto w = windowId(row.id.substr(2));
  if (!w) return std::nullopt;
  const Snap& s = *app.snap;
  // An empty slug also means this machine, because hereRows writes "w:/work/0" while version.slug
  // is empty.
  if (w->slug.empty() || w->slug == s.version.slug) {
    for (const auto& p : s.agents.panes)
      if (p.session == w->session && std::to_string(p.window) == w->index) return Target{p.id, "", app.snap, &p};
    return std::nullopt;
  }
  for (const auto& m : s.elsewhere) {
    if (m.slug != w->slug) continue;
    for (const auto& p : m.panes)
      if (p.session == w->session && std::to_string(p.window) == w->index)
        return Target{m.slug + "/" + p.id, m.name.empty() ? m.slug : m.name, app.snap, &p};
    return std::nullopt;
  }
  return std::nullopt;
}

// Returns true when the key is used up, even if nothing happens. Folding and moving in the tree go
// first through treeKey, so a key it takes never reaches the code below.
bool NodesView::key(App& app, const std::string& key, const Row* row) const {
  if (!row) return false;
  if (treeKey(app, key, *row)) return true;
  auto colon = row->id.find(':');
  if (colon == std::string::npos) return false;
  std::string kind = row->id.substr(0, colon), rest = row->id.substr(colon + 1);
  const std::string& here = app.snap->version.slug;
  // On machine and session rows "c" falls through to the enter/a test and is returned as not
  // handled.
  if (key == "c" && kind == "w") {
    auto w = windowId(rest);
    if (!w) return true;
    if (!w->slug.empty() && w->slug != here) {
      app.flashMsg("another machine's CI is read on that machine (kelm ui there)", true);
      return true;
    }
    openURL(app, ciURL(*app.snap, w->session, decimal(w->index)));
    return true;
  }
  if (key != "enter" && key != "a") return false;
  if (kind == "m") {
    // app.folded holds true for folded, so storing the current open state flips it: an open row
    // becomes folded and a folded one open. On a machine row "a" is taken without effect.
    if (key == "enter" && row->kids) app.folded[row->id] = row->open;
    return true;
  }
  if (kind == "s") {
    auto slash = rest.find('/');
    if (slash == std::string::npos) return true;
    // Cutting at the first slash keeps a session name with slashes whole. The -1 stands where a
    // window row passes its index.
    app.attachWindow(rest.substr(0, slash), rest.substr(slash + 1), -1);
    return true;
  }
  if (kind == "w") {
    if (auto w = windowId(rest)) app.attachWindow(w->slug, w->session, decimal(w->index));
    return true;
  }
  return false;
}

// The flat list.

std::vector<std::string> MachinesView::header() const {
  return {"NAME", "SLUG", "STATUS", "OS", "KELM", "CPU", "MEM", "SESSIONS", "AGENTS"};
}

std::vector<Hint> MachinesView::hints() const { return {{"enter", "sessions"}}; }

// Keeps the snapshot's order, unlike the tree, and lists offline machines with their session and
// agent counts.
std::vector<Row> MachinesView::rows(App& app) const {
  const Snap& s = *app.snap;
  std::vector<Row> out;
  for (const auto& m : s.machines) {
    std::string label = m.name.empty() ? m.hostname : m.name;
    if (m.slug == s.version.slug) label += " (here)";
    int color = m.online ? 51 : 245;
    std::string status = m.online ? "online" : "offline " + ago(m.seen);
    std::string cpu, mem;
    // A memTotal of zero counts as no figures: both cells stay blank and the division is avoided.
    // With 512 used of 2048 the cell reads 25%.
    if (m.online && m.latest.memTotal > 0) {
      cpu = fmt::format("{:.0f}%", m.latest.cpu);
      mem = fmt::format("{:.0f}%", double(m.latest.memUsed) * 100 / double(m.latest.memTotal));
    }
    Sums sums;
    for (const auto& rs : m.sessions)
      if (rs.agents) {
        sums.working += rs.agents->working;
        sums.waiting += rs.agents->waiting;
      }
    // Waiting agents colour only a machine that is online; an offline row stays at 245 whatever
    // its last counts were.
    if (sums.waiting > 0 && m.online) color = 214;
    out.push_back(makeRow(m.slug,
                          {label, m.slug, status, m.osPretty, m.kelm, cpu, mem, std::to_string(m.sessions.size()),
                           sums.text()},
                          fg(color)));
  }
  return out;
}

// This machine opens the local sessions view. Any other passes on its slug for lookups and its
// first cell as the name to display.
bool MachinesView::key(App& app, const std::string& key, const Row* row) const {
  if (key != "enter" || !row) return false;
  if (row->id == app.snap->version.slug)
    app.push(tablePage(std::make_shared<SessionsView>()));
  else
    app.push(tablePage(std::make_shared<RemoteSessionsView>(row->id, row->cells.empty() ? "" : row->cells[0])));
  return true;
}

// Another machine's sessions and windows.

std::vector<std::string> RemoteSessionsView::header() const { return {"NAME", "WINDOWS", "ATTACHED", "STATE"}; }

std::vector<Hint> RemoteSessionsView::hints() const { return {{"enter", "windows"}, {"a", "attach"}}; }

std::vector<Row> RemoteSessionsView::rows(App& app) const {
  std::vector<Row> out;
  const Machine* m = machineBySlug(*app.snap, slug);
  if (!m) return out;
  for (const auto& rs : m->sessions) {
    auto [text, color] = remoteSummary(rs);
    out.push_back(
        makeRow(rs.name, {rs.name, std::to_string(rs.windows), std::to_string(rs.attached), text}, fg(color)));
  }
  return out;
}

// The row id is the session name, so "a" attaches to "<slug>/<session>" and enter hands the name
// on to the windows view.
bool RemoteSessionsView::key(App& app, const std::string& key, const Row* row) const {
  if (!row) return false;
  if (key == "a") {
    app.attach(slug + "/" + row->id, {});
    return true;
  }
  if (key == "enter") {
    app.push(tablePage(std::make_shared<RemoteWindowsView>(slug, name, row->id)));
    return true;
  }
  return false;
}

std::vector<std::string> RemoteWindowsView::header() const { return {"#", "NAME", "COMMAND", "AGENTS"}; }

std::vector<Hint> RemoteWindowsView::hints() const { return {{"a", "attach"}}; }

// Empty when either the machine or the session is gone from the snapshot. The row id is the
// window's index, which key() turns back into a number, and " *" marks the active window.
std::vector<Row> RemoteWindowsView::rows(App& app) const {
  std::vector<Row> out;
  const Machine* m = machineBySlug(*app.snap, slug);
  if (!m) return out;
  for (const auto& rs : m->sessions) {
    if (rs.name != session) continue;
    for (const auto& w : rs.windowList) {
      auto [agents, color] = listAgents(w.agents);
      out.push_back(makeRow(std::to_string(w.index),
                            {std::to_string(w.index), w.active ? w.name + " *" : w.name, w.command, agents},
                            fg(color)));
    }
  }
  return out;
}

bool RemoteWindowsView::key(App& app, const std::string& key, const Row* row) const {
  if (key != "a" || !row) return false;
  app.attachWindow(slug, session, decimal(row->id));
  return true;
}

}  // namespace kelm::tui
