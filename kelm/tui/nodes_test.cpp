// The nodes tree and the machines views: rows from snapshots made in memory,
// and the keys that attach or refuse.

#include "kelm/tui/nodes.hpp"

#include <gtest/gtest.h>

#include "kelm/base/format.hpp"
#include "kelm/tui/snapfix_test.hpp"
#include "kelm/tui/viewnames.hpp"
#include "kelm/tui/views.hpp"

namespace kelm::tui {
namespace {

const int64_t kHour = 3'600'000;

// A machine with no sessions and no figures. An empty name makes the views fall back to the
// hostname.
Machine machine(std::string slug, std::string name, bool online, std::string host = "") {
  Machine m;
  m.slug = std::move(slug);
  m.name = std::move(name);
  m.hostname = std::move(host);
  m.online = online;
  // Three and a half hours back, so the "offline 3h" texts do not change while the test runs.
  m.seen = unix_millis() - 3 * kHour - kHour / 2;
  m.osPretty = "Linux";
  m.kelm = "1.2.3";
  return m;
}

// Two sessions on this machine: "work" with two listed windows and four agents, "misc" with none
// listed and two clients attached. version.slug is left alone, so a test sets it when it needs
// one.
void localWork(Snap& s) {
  s.version.hostname = "box1";
  s.version.osPretty = "Debian 12";
  s.sessions = {sessionOf("work", 2, 0, 0, "0", "bash", 0), sessionOf("misc", 1, 2, 0, "0", "vim", 0)};
  s.windows["work"] = {{0, "@1", "build", true, 2, "make", ""}, {1, "@2", "edit", false, 1, "vim", ""}};
  s.agents.sessions = {{"work", "waiting", 1, 1, 0, 0, 1, 0}};
  s.agents.panes = {agentAt("%1", "work", 0, "codex", "idle"), agentAt("%2", "work", 0, "claude", "waiting"),
                    agentAt("%3", "work", 1, "claude", "working"), agentAt("%4", "work", 1, "codex", "waiting")};
}

// With no slug and no machine list the tree still has this machine, under the id "m:". The test
// then unfolds a session, adds a CI run and folds the machine.
TEST(NodesView, NotSignedInThisMachineAloneAndOpen) {
  SnapApp a;
  localWork(*a.s);
  a.show(makeView("nodes"));
  auto rows = a.rows();
  ASSERT_EQ(ids(rows), (std::vector<std::string>{"m:", "s:/work", "s:/misc"}));
  EXPECT_EQ(joined(rows[0]), "▾ box1 (here)|online|1 working, 1 waiting|Debian 12 · 2 sessions");
  // One waiting agent is enough for 214 on the machine row, although another is working.
  EXPECT_EQ(rows[0].color, fg(214));
  EXPECT_TRUE(rows[0].kids && rows[0].open);
  EXPECT_EQ(joined(rows[1]), " ├─ ▸ work|1 waiting, 1 working, 1 idle||bash");
  EXPECT_EQ(rows[1].parent, "m:");
  EXPECT_EQ(rows[1].color, fg(214));
  EXPECT_EQ(joined(rows[2]), " └─ ● misc|2 attached||vim");  // no windows listed: a leaf

  a.select("s:/work");
  a.keys({"right"});
  rows = a.rows();
  ASSERT_EQ(ids(rows), (std::vector<std::string>{"m:", "s:/work", "w:/work/0", "w:/work/1", "s:/misc"}));
  EXPECT_EQ(joined(rows[2]), " │  ├─ ● 0 build|codex idle, claude waiting||make");
  EXPECT_EQ(rows[2].color, fg(214));
  EXPECT_EQ(joined(rows[3]), " │  └─ ● 1 edit|claude working, codex waiting||vim");
  EXPECT_EQ(rows[3].color, fg(116));  // the first busy agent decides
  EXPECT_EQ(rows[3].parent, "s:/work");

  CiRun failed;
  failed.workflow = "build";
  failed.branch = "main";
  failed.status = "completed";
  failed.conclusion = "failure";
  // CI checkouts are keyed by session and window index, so "work|1" belongs to the "edit" window,
  // the fourth row while "work" is unfolded.
  a.s->ci["work|1"] = {"ok", "me/app", "main", "", {failed}};
  EXPECT_EQ(a.rows()[3].cells[3], "✗ build · vim");

  a.select("w:/work/1");
  a.keys({"left"});  // a leaf: up to its session
  EXPECT_EQ(a.app.topPage().sel, "s:/work");
  a.select("m:");
  a.keys({"enter"});
  // Enter folds the machine, and its sessions and windows leave the table with it, even though
  // "work" itself is still unfolded.
  EXPECT_EQ(ids(a.rows()), std::vector<std::string>{"m:"});
  EXPECT_EQ(a.rows()[0].cells[0], "▸ box1 (here)");
  a.keys({"a"});  // taken, nothing happens
  EXPECT_EQ(a.rows().size(), 1u);
}

// Covers the order of machines and the rows of remote sessions, with the list given out of order
// on purpose.
TEST(NodesView, MachinesInTheirOrder) {
  SnapApp a;
  localWork(*a.s);
  a.s->version.slug = "box1";
  auto beta = machine("beta", "beta", true);
  // The record counts two waiting and one working, while the window list below names one waiting
  // agent. The session row is built from the former and the window rows from the latter.
  RemoteSession rs{"main", 2, 0, RemoteAgents{"waiting", 1, 2, 0}, {}};
  rs.windowList = {{"api", 0, true, "node", {{"%5", "claude", "idle"}, {"%6", "codex", "waiting"}}},
                   {"web", 1, false, "npm", {}}};
  // "spare" has neither agents nor a window list, so it shows its three attached clients and
  // becomes a leaf.
  beta.sessions = {rs, {"spare", 1, 3, std::nullopt, {}}};
  a.s->machines = {beta, machine("alpha", "Alpha", true), machine("aardvark", "aardvark", false),
                   machine("box1", "", true, "box1")};
  a.show(makeView("nodes"));
  auto rows = a.rows();
  std::vector<std::string> first;
  for (const auto& r : rows) first.push_back(r.cells[0]);
  // "Alpha" sorts before "beta" because case is ignored, and "aardvark" comes last only because it
  // is offline.
  EXPECT_EQ(first, (std::vector<std::string>{"▾ box1 (here)", " ├─ ▸ work", " └─ ● misc", "▾ Alpha", "▾ beta",
                                             " ├─ ▸ main", " └─ ● spare", "  aardvark"}));
  EXPECT_EQ(joined(rows[3]), "▾ Alpha|online||Linux · 0 sessions");
  EXPECT_FALSE(rows[3].kids);
  EXPECT_EQ(joined(rows[4]), "▾ beta|online|1 working, 2 waiting|Linux · 2 sessions");
  EXPECT_EQ(joined(rows[5]), " ├─ ▸ main|2 waiting, 1 working||2 windows");
  EXPECT_EQ(rows[5].color, fg(214));
  EXPECT_EQ(joined(rows[6]), " └─ ● spare|3 attached||1 window");
  EXPECT_EQ(rows[6].color, fg(51));
  EXPECT_EQ(joined(rows[7]), "  aardvark|offline 3h||Linux");
  EXPECT_EQ(rows[7].color, fg(245));

  a.select("s:beta/main");
  // "l" unfolds the session just as "right" does in the test above.
  a.keys({"l"});
  rows = a.rows();
  EXPECT_EQ(joined(rows[6]), " │  ├─ ● 0 api|claude idle, codex waiting||node");
  EXPECT_EQ(rows[6].id, "w:beta/main/0");
  EXPECT_EQ(rows[6].color, fg(214));
  EXPECT_EQ(joined(rows[7]), " │  └─ ● 1 web|||npm");
}

// Calls paneTarget and key directly with rows that carry nothing but an id, since the id is what
// both work from.
TEST(NodesView, WindowTargetsHereAndElsewhere) {
  SnapApp a;
  localWork(*a.s);
  a.s->version.slug = "box1";
  ElseMachine beta{"beta", "", true, {agentAt("%5", "main", 0, "claude", "idle")}};
  a.s->elsewhere = {beta};
  NodesView v;
  // Window 1 of "work" holds %3 and %4; the first in pane order is the target.
  auto t = v.paneTarget(a.app, makeRow("w:box1/work/1", {}, ""));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->id, "%3");
  EXPECT_EQ(t->machine, "");
  // An empty slug still means this machine after it has been given one.
  t = v.paneTarget(a.app, makeRow("w:/work/0", {}, ""));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->id, "%1");
  t = v.paneTarget(a.app, makeRow("w:beta/main/0", {}, ""));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->id, "beta/%5");
  EXPECT_EQ(t->label(), " claude beta/%5 (beta, main:0)");
  // Three ways to have no target: a remote window without agents, a session row, and a local
  // window that does not exist.
  EXPECT_FALSE(v.paneTarget(a.app, makeRow("w:beta/main/1", {}, "")));
  EXPECT_FALSE(v.paneTarget(a.app, makeRow("s:box1/work", {}, "")));
  EXPECT_FALSE(v.paneTarget(a.app, makeRow("w:/work/3", {}, "")));

  a.show(makeView("nodes"));
  Row remote = makeRow("w:beta/main/0", {}, "");
  EXPECT_TRUE(v.key(a.app, "c", &remote));
  EXPECT_EQ(a.app.flash, "another machine's CI is read on that machine (kelm ui there)");
  EXPECT_TRUE(a.app.bad);
  // "c" is refused on a session row, so the caller may still use the key, but it is taken on a
  // window row even when there is no CI to open.
  Row session = makeRow("s:box1/work", {}, "");
  EXPECT_FALSE(v.key(a.app, "c", &session));
  Row local = makeRow("w:box1/work/0", {}, "");
  EXPECT_TRUE(v.key(a.app, "c", &local));
  EXPECT_EQ(a.app.flash, "no CI here");
}

// Checks the cells and colours of the flat list, then walks down into a remote machine and back up
// while that machine disappears.
TEST(MachinesView, StatusFiguresAndAgents) {
  SnapApp a;
  a.s->version.slug = "box1";
  auto here = machine("box1", "", true, "box1");
  // 12.4 is printed as 12%, and 512 of 2048 gives 25%.
  here.latest = {12.4, 0, 512, 2048, 0, 0};
  auto off = machine("old", "old", false);
  off.latest = {50, 0, 1, 2, 0, 0};
  off.sessions = {{"s", 1, 0, RemoteAgents{"waiting", 0, 1, 0}, {}}};
  // Copied before the slug and state change, so both rows are named "old" and differ in slug. The
  // offline one hides its figures and stays at 245, the online one shows 50% twice and turns 214.
  auto on = off;
  on.slug = "new";
  on.online = true;
  // Online but with memTotal at zero, so both figure cells must be blank.
  auto zero = machine("zero", "zero", true);
  a.s->machines = {here, off, on, zero};
  a.show(makeView("machines"));
  auto rows = a.rows();
  ASSERT_EQ(ids(rows), (std::vector<std::string>{"box1", "old", "new", "zero"}));
  EXPECT_EQ(joined(rows[0]), "box1 (here)|box1|online|Linux|1.2.3|12%|25%|0|");
  EXPECT_EQ(rows[0].color, fg(51));
  EXPECT_EQ(joined(rows[1]), "old|old|offline 3h|Linux|1.2.3|||1|0 working, 1 waiting");
  EXPECT_EQ(rows[1].color, fg(245));
  EXPECT_EQ(joined(rows[2]), "old|new|online|Linux|1.2.3|50%|50%|1|0 working, 1 waiting");
  EXPECT_EQ(rows[2].color, fg(214));
  EXPECT_EQ(joined(rows[3]), "zero|zero|online|Linux|1.2.3|||0|");

  a.keys({"enter"});
  EXPECT_TRUE(dynamic_cast<const SessionsView*>(a.app.topPage().v.get()));
  a.keys({"esc"});
  a.select("new");
  a.keys({"enter"});
  auto* rs = dynamic_cast<const RemoteSessionsView*>(a.app.topPage().v.get());
  ASSERT_TRUE(rs);
  // The scope shows the machine's name, while lookups go by the slug "new".
  EXPECT_EQ(rs->scope(), "old");
  EXPECT_EQ(rs->slug, "new");
  rows = a.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(joined(rows[0]), "s|1|0|1 waiting");
  EXPECT_EQ(rows[0].color, fg(214));
  a.keys({"enter"});
  EXPECT_EQ(a.app.topPage().v->scope(), "old/s");
  // The session reports one window but has no window list, so the table below it is empty.
  EXPECT_TRUE(a.rows().empty());

  // The machine leaves the list: its views go empty.
  a.s->machines.pop_back();
  // With "zero" already dropped from the end, index 2 is "new", the machine whose views are open.
  a.s->machines.erase(a.s->machines.begin() + 2);
  a.keys({"esc"});
  EXPECT_TRUE(a.rows().empty());
}

// Indexes start at 3 here to show that ids come from the window and not from its place in the
// list.
TEST(RemoteWindowsView, RowsOfTheSession) {
  SnapApp a;
  auto m = machine("beta", "beta", true);
  RemoteSession rs{"main", 2, 0, std::nullopt, {}};
  rs.windowList = {{"api", 3, true, "node", {{"%5", "codex", "idle"}, {"%6", "claude", "error"}}},
                   {"web", 4, false, "npm", {}}};
  // A second session with a window of its own, which must not show up among the rows of "main".
  m.sessions = {rs, {"other", 1, 0, std::nullopt, {{"x", 0, false, "sh", {}}}}};
  a.s->machines = {m};
  a.show(std::make_shared<RemoteWindowsView>("beta", "beta", "main"));
  auto rows = a.rows();
  ASSERT_EQ(ids(rows), (std::vector<std::string>{"3", "4"}));
  EXPECT_EQ(joined(rows[0]), "3|api *|node|codex idle, claude error");
  // The idle agent comes first but does not set the colour; the one in error does.
  EXPECT_EQ(rows[0].color, fg(203));
  EXPECT_EQ(joined(rows[1]), "4|web|npm|");
}

}  // namespace
}  // namespace kelm::tui
