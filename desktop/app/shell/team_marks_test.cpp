// Pane references and labels, the agent tree's lookups over the machines'
// rows, and the team marks a window's lead pane gets.
#include <gtest/gtest.h>

#include "desktop/app/model/agent_tree.hpp"
#include "desktop/app/model/pane_refs.hpp"
#include "desktop/app/shell/team_marks.hpp"
#include "desktop/ui/test/testkit.hpp"

namespace {

using namespace varlith;
namespace model = varlith::workspace::model;
using AgentPane = varlith::core::agents::AgentPane;

// The name the tree gives this machine.
const std::string kThisMachine = "This machine";

// Has the slug and name of the account machine that SetUp adds, so looking up "studio" gives a
// target equal to this one.
const RemoteTarget kStudio{"studio", "Studio"};

// Leaves orchestration and team unset; the tests add them where the lead's rank or role matters.
AgentPane agent_row(std::string id, std::string session, std::int64_t window, std::string agent = "claude") {
  AgentPane a;
  a.id = std::move(id);
  a.session = std::move(session);
  a.window = window;
  a.agent = std::move(agent);
  return a;
}
// The parent is written as the pane would report it: a bare "%1" for its own machine, or "here/%1"
// with a machine's slug in front.
AgentPane worker_row(std::string id, std::string session, std::int64_t window, std::string parent) {
  AgentPane a = agent_row(std::move(id), std::move(session), window);
  a.orch = varlith::core::agents::PaneOrch{};
  a.orch->role = "worker";
  a.orch->parent = std::move(parent);
  return a;
}

// A reference is split only when a percent sign directly follows its first slash. "main-pc/%12"
// gives a machine and a pane; "main-pc/12" and "a/b/%1" stay whole as pane ids.
TEST(PaneRefs, SplitsAtTheFirstSlashBeforeAPercent) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> machine;
    std::string_view pane;
  } cases[] = {
      {"main-pc/%12", "main-pc", "%12"}, {"%12", std::nullopt, "%12"},       {"main-pc/12", std::nullopt, "main-pc/12"},
      {"main-pc/", std::nullopt, "main-pc/"}, {"a/b/%1", std::nullopt, "a/b/%1"}, {"/%3", "", "%3"},
  };
  for (auto& c : cases) {
    MachinePane got = split_machine_pane(c.text);
    EXPECT_EQ(got.machine, c.machine) << c.text;
    EXPECT_EQ(got.pane, c.pane) << c.text;
  }
}

TEST(PaneRefs, DisplayNamesFallBackToTheMachineLabel) {
  // The labels are shared by the whole process and a publish replaces them all, so the test starts
  // from none and clears them again at its end for the tests that follow.
  AgentLabels::publish({});
  EXPECT_EQ(display_name_of("main-pc/%12"), "main-pc · %12");
  EXPECT_EQ(display_name_of("%12"), " · %12");
  // A label for the full reference is used as it stands, as for "laptop/%4". Failing that, the
  // machine's label is joined with the pane id, and without a machine label the slug takes its
  // place.
  AgentLabels::publish({{"main-pc", "Studio"}, {"laptop/%4", "exactly this"}});
  EXPECT_EQ(display_name_of("main-pc/%12"), "Studio · %12");
  EXPECT_EQ(display_name_of("laptop/%4"), "exactly this");
  AgentLabels::publish({});
}

// The model's records as the jobs' answers would have left them: this
// machine's kelm calls itself "here", the account has the studio.
struct Marks : ::testing::Test {
  ui::test::TestApp t;
  ui::AppWindow* w = nullptr;
  model::AgentRows rows;
  model::Sessions sessions;
  model::Machines machines;
  model::Graphs graphs;
  // The tooltips are built against a window, so one is opened although its content is empty. The
  // test application owns it; the fixture only keeps a pointer.
  void SetUp() override {
    machines.account_machines.push_back(varlith::core::machines::Machine{.slug = "studio", .name = "Studio"});
    w = &t.open([](ui::AppWindow&) { return ui::div(); });
  }
  // Built anew on each call, so a test can change a record and see the effect in its next lookup.
  // "here" is the slug by which other machines' panes refer to this one.
  AgentTree tree() { return AgentTree{rows, sessions, machines, graphs, "here", kThisMachine, nullptr}; }
  // With the default flags this gives the pane header's marks; a test sets flags to get those of a
  // sidebar row.
  std::vector<ui::Element> marks(const SavedTarget& m, std::string session, std::int64_t window, TeamRowFlags f = {}) {
    return render_team_rows(tree(), m, session, window, f, palette(t.app));
  }
  // The ids of the marks in order, and the text and tooltip of one of them.
  static std::vector<std::string> ids(const std::vector<ui::Element>& els) {
    std::vector<std::string> out;
    for (auto& e : els) out.push_back(e.id_);
    return out;
  }
  // Collects an element's own text and then its children's, depth first, so a check does not
  // depend on how a mark nests its text.
  static std::string text_of(const ui::Element& e) {
    std::string s = e.text;
    for (auto& c : e.children) s += text_of(c);
    return s;
  }
  // Builds the tooltip as hovering would and returns its text; an element without a tooltip gives
  // an empty string.
  std::string tip_of(const ui::Element& e) { return e.extras().tooltip_builder ? text_of(e.extras().tooltip_builder(*w)) : ""; }
  const ui::Element* find(const std::vector<ui::Element>& els, std::string_view id) {
    for (auto& e : els)
      if (e.id_ == id) return &e;
    ADD_FAILURE() << "no " << id;
    return nullptr;
  }
};

TEST_F(Marks, CoordinatorsAcrossMachines) {
  // One worker for each form of parent: a bare id, this machine's own slug, a text that is not
  // split, and a slug no machine has.
  rows.agent_rows[LocalTarget{}] = {agent_row("%1", "desk", 1), worker_row("%2", "desk", 2, "%1"),
                                 worker_row("%3", "desk", 3, "here/%1"), worker_row("%4", "desk", 4, "a/b/%1"),
                                 worker_row("%5", "desk", 5, "nowhere/%1")};
  rows.agent_rows[kStudio] = {worker_row("%9", "s", 1, "here/%1"), worker_row("%8", "s", 2, "%2")};
  // Gives a copy of the row, so what is passed on does not refer into the records.
  auto row = [&](const SavedTarget& m, std::size_t i) { return rows.agent_rows[m][i]; };
  EXPECT_EQ(worker_coordinator(tree(), LocalTarget{}, row(LocalTarget{}, 1)), (PaneRef{LocalTarget{}, "%1"}));
  EXPECT_EQ(worker_coordinator(tree(), LocalTarget{}, row(LocalTarget{}, 2)), (PaneRef{LocalTarget{}, "%1"}));
  // Two slashes with no "%" after the first: a pane id of its own machine.
  EXPECT_EQ(worker_coordinator(tree(), LocalTarget{}, row(LocalTarget{}, 3)), (PaneRef{LocalTarget{}, "a/b/%1"}));
  // The slug "nowhere" belongs to no known machine, so the worker has no coordinator that can be
  // found.
  EXPECT_EQ(worker_coordinator(tree(), LocalTarget{}, row(LocalTarget{}, 4)), std::nullopt);
  // The same pane ids exist on several machines, so the machine decides. From the studio,
  // "here/%1" leads to this machine, while the bare "%2" stays on the studio and does not mean
  // this machine's %2.
  EXPECT_EQ(worker_coordinator(tree(), kStudio, row(kStudio, 0)), (PaneRef{LocalTarget{}, "%1"}));
  EXPECT_EQ(worker_coordinator(tree(), kStudio, row(kStudio, 1)), (PaneRef{kStudio, "%2"}));
  AgentPane shouting = worker_row("%6", "desk", 6, "%1");
  // The role is compared with its case: "Worker" does not make a pane a worker.
  shouting.orch->role = "Worker";
  EXPECT_EQ(worker_coordinator(tree(), LocalTarget{}, shouting), std::nullopt);

  auto workers = find_workers_of(tree(), PaneRef{LocalTarget{}, "%1"});
  std::vector<std::string> names;
  for (auto& x : workers) names.push_back(x.row.id);
  // Sorted because the order in which workers are found is not what is tested. The ones left out
  // are %4 and %5, whose parents do not lead to %1 here, and %8, whose parent is on the studio.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"%2", "%3", "%9"}));

  // The label names a machine only when the coordinator is on a different one than the worker.
  EXPECT_EQ(coordinator_label(tree(), LocalTarget{}, row(LocalTarget{}, 1)), (CoordinatorLabel{"%1", std::nullopt}));
  EXPECT_EQ(coordinator_label(tree(), kStudio, row(kStudio, 0)), (CoordinatorLabel{"%1", kThisMachine}));
  AgentLabels::publish({});
  // A coordinator that cannot be found still gets a label, made from the reference's text. The
  // labels are cleared first because a published one for "nowhere" would replace the slug.
  EXPECT_EQ(coordinator_label(tree(), LocalTarget{}, row(LocalTarget{}, 4)), (CoordinatorLabel{"nowhere · %1", std::nullopt}));
  EXPECT_EQ(machine_ref_for_slug(tree(), "studio"), SavedTarget{kStudio});
  EXPECT_EQ(machine_ref_for_slug(tree(), "here"), SavedTarget{LocalTarget{}});
  EXPECT_EQ(machine_ref_for_slug(tree(), "Here"), std::nullopt);
}

TEST_F(Marks, NamesAndLeadPanes) {
  AgentPane named = agent_row("%1", "desk", 1);
  named.title = "a title";
  AgentPane orch = agent_row("%2", "desk", 2);
  orch.title = "its title";
  orch.orch = varlith::core::agents::PaneOrch{.name = "builder"};
  AgentPane titled = agent_row("%3", "desk", 3);
  titled.title = "only a title";
  rows.agent_rows[LocalTarget{}] = {named, orch, titled, agent_row("%4", "desk", 4)};
  // Only windows 1 and 2 are described, so the panes in 3 and 4 have no window name to take.
  sessions.session_windows[{LocalTarget{}, "desk"}] = {varlith::core::mux::WindowInfo{.index = 1, .name = "w1"},
                                               varlith::core::mux::WindowInfo{.index = 2, .name = ""}};
  // For %1 the window's name wins over the title, and for %2 the orchestration name does. %3 falls
  // back to its title, and %4 to its id, as do panes without a row. The studio's %1 is not given
  // the name of this machine's %1.
  EXPECT_EQ(pane_display_name(tree(), {LocalTarget{}, "%1"}), "w1");
  EXPECT_EQ(pane_display_name(tree(), {LocalTarget{}, "%2"}), "builder");
  EXPECT_EQ(pane_display_name(tree(), {LocalTarget{}, "%3"}), "only a title");
  EXPECT_EQ(pane_display_name(tree(), {LocalTarget{}, "%4"}), "%4");
  EXPECT_EQ(pane_display_name(tree(), {LocalTarget{}, "%7"}), "%7");
  EXPECT_EQ(pane_display_name(tree(), {kStudio, "%1"}), "%1");

  AgentPane shell = agent_row("%10", "lead", 1, "");
  AgentPane first = agent_row("%11", "lead", 1);
  AgentPane lead = agent_row("%12", "lead", 1);
  lead.team = varlith::core::agents::PaneTeam{.role = "lead"};
  AgentPane orch2 = agent_row("%13", "lead", 1);
  // An orchestration record with nothing filled in is enough to rank a pane as lead.
  orch2.orch = varlith::core::agents::PaneOrch{};
  // Each step below removes the pane that won the step before. The lead is the pane with an
  // orchestration record, then the team's lead, then the first agent. %13 wins although it comes
  // last, so rank goes before position.
  rows.agent_rows[LocalTarget{}] = {shell, first, lead, orch2};
  EXPECT_EQ(window_lead_pane(tree(), LocalTarget{}, "lead", 1)->id, "%13");
  rows.agent_rows[LocalTarget{}] = {shell, first, lead};
  EXPECT_EQ(window_lead_pane(tree(), LocalTarget{}, "lead", 1)->id, "%12");
  rows.agent_rows[LocalTarget{}] = {shell, first};
  EXPECT_EQ(window_lead_pane(tree(), LocalTarget{}, "lead", 1)->id, "%11");
  rows.agent_rows[LocalTarget{}] = {shell};
  EXPECT_EQ(window_lead_pane(tree(), LocalTarget{}, "lead", 1), std::nullopt);
}

TEST_F(Marks, TeamSizeFromWorkersOrTheGraph) {
  // The pane is itself a worker, of a pane on the studio, and has two workers of its own; only
  // both together make it a team taken on as one worker.
  AgentPane lead = worker_row("%1", "desk", 1, "studio/%5");
  rows.agent_rows[LocalTarget{}] = {lead, worker_row("%2", "desk", 2, "%1"), worker_row("%3", "desk", 3, "%1")};
  EXPECT_EQ(team_size_of(tree(), LocalTarget{}, lead), 2u);
  varlith::core::graph::GraphNode node;
  node.id = "%1";
  // The size in the graph takes precedence over counting rows: 5, although only two workers are in
  // the records.
  node.team.v = varlith::core::graph::TeamLead{"run", 5};
  graphs.graphs[{LocalTarget{}, "desk"}].nodes.push_back(node);
  EXPECT_EQ(team_size_of(tree(), LocalTarget{}, lead), 5u);
  // A graph node that holds just a text for the team gives no size, so the count of workers is
  // used again.
  graphs.graphs[{LocalTarget{}, "desk"}].nodes[0].team.v = std::string("a team");
  EXPECT_EQ(team_size_of(tree(), LocalTarget{}, lead), 2u);
  // Leading workers without being adopted is no team.
  AgentPane free = agent_row("%1", "desk", 1);
  // Same pane id, hence the same two workers, but no parent: it coordinates them and is no team.
  free.orch = varlith::core::agents::PaneOrch{.role = "coordinator"};
  EXPECT_EQ(team_size_of(tree(), LocalTarget{}, free), std::nullopt);
}

TEST_F(Marks, AWorkerAndItsCoordinatorInTheHeader) {
  AgentPane coordinator = agent_row("%1", "desk", 1);
  coordinator.orch = varlith::core::agents::PaneOrch{.role = "coordinator"};
  rows.agent_rows[LocalTarget{}] = {coordinator, worker_row("%2", "desk", 2, "%1")};
  // The hex escape ends at the bracket, which is no hex digit, so the name holds one escape
  // character followed by "[31m".
  sessions.session_windows[{LocalTarget{}, "desk"}] = {varlith::core::mux::WindowInfo{.index = 1, .name = "lead\x1b[31m"},
                                               varlith::core::mux::WindowInfo{.index = 2, .name = "helper"}};
  // The coordinator has no parent, so its header shows the worker count alone.
  auto one = marks(LocalTarget{}, "desk", 1);
  ASSERT_EQ(ids(one), (std::vector<std::string>{"orch-workers-Local-desk-1"}));
  EXPECT_EQ(text_of(one[0]), "1↓");
  EXPECT_EQ(tip_of(one[0]), "Coordinates 1 worker: helper");
  auto two = marks(LocalTarget{}, "desk", 2);
  ASSERT_EQ(ids(two), (std::vector<std::string>{"orch-parent-Local-desk-2"}));
  // The coordinator's window name loses its escape before it is shown.
  EXPECT_EQ(text_of(two[0]), "↳ lead[31m");
  EXPECT_EQ(tip_of(two[0]), "Worker of lead[31m. Right-click to release it.");
  // A long coordinator name is cut at 110 pixels with an ellipsis instead of pushing the other
  // marks away.
  EXPECT_EQ(two[0].style.max_width.value, 110);
  EXPECT_TRUE(two[0].style.text.ellipsis.value_or(false));
  // Compact in the sidebar: a dot; with the chip flag, not even that.
  auto dot = marks(LocalTarget{}, "desk", 2, {.compact = true});
  // The dot has the same id as the label it replaces, so the empty text is what tells them apart.
  ASSERT_EQ(ids(dot), (std::vector<std::string>{"orch-parent-Local-desk-2"}));
  EXPECT_EQ(text_of(dot[0]), "");
  EXPECT_TRUE(marks(LocalTarget{}, "desk", 2, {.compact = true, .chip = true}).empty());
  // With room for it, the chip replaces the count "1↓" on the same window.
  auto chip = marks(LocalTarget{}, "desk", 1, {.chip = true});
  ASSERT_EQ(ids(chip), (std::vector<std::string>{"orch-coordinator-Local-desk-1"}));
  EXPECT_EQ(text_of(chip[0]), "coordinator");
  // Window 9 has no pane, so there is no lead and nothing to mark.
  EXPECT_TRUE(marks(LocalTarget{}, "desk", 9).empty());
}

TEST_F(Marks, WorkersOnOtherMachinesAndTeams) {
  AgentPane coordinator = agent_row("%1", "desk", 1);
  // The coordinator's row says nothing of its role. Being the only agent in its window makes it
  // the lead, and its count comes from the workers' parents.
  rows.agent_rows[LocalTarget{}] = {coordinator, worker_row("%2", "desk", 2, "%1"), worker_row("%3", "desk", 3, "%1")};
  AgentPane far = worker_row("%7", "s", 1, "here/%1");
  far.title = "far one";
  rows.agent_rows[kStudio] = {far};
  auto three = marks(LocalTarget{}, "desk", 1);
  ASSERT_EQ(three.size(), 1u);
  // Two workers here and one on the studio, whose parent "here/%1" leads back to this machine.
  EXPECT_EQ(text_of(three[0]), "3↓");
  std::string tip = tip_of(three[0]);
  EXPECT_TRUE(tip.starts_with("Coordinates 3 workers: ")) << tip;
  // Only the far worker carries its machine's name. The two parts are searched for separately, so
  // the order of the machines in the tooltip stays open.
  EXPECT_NE(tip.find("far one (Studio)"), std::string::npos) << tip;
  EXPECT_NE(tip.find("%2, %3"), std::string::npos) << tip;

  // The far worker: a cross-machine mark, then its label naming the machine.
  auto cross = marks(kStudio, "s", 1);
  ASSERT_EQ(ids(cross), (std::vector<std::string>{"orch-cross-studio:Studio-s-1", "orch-parent-studio:Studio-s-1"}));
  // No name is known for the coordinator's pane, so its id stands in the label.
  EXPECT_EQ(text_of(cross[1]), "↳ %1 · " + kThisMachine);
  EXPECT_EQ(tip_of(cross[0]), "Its coordinator is on another machine");

  // A team lead whose coordinator is here shows its badge alone; one whose
  // coordinator is elsewhere shows the cross mark and the badge.
  rows.agent_rows[LocalTarget{}][2] = worker_row("%3", "desk", 3, "%2");
  auto team = marks(LocalTarget{}, "desk", 2, {.short_team = true});
  ASSERT_EQ(ids(team), (std::vector<std::string>{"orch-team-Local-desk-2"}));
  EXPECT_EQ(text_of(team[0]), "team");
  EXPECT_EQ(tip_of(team[0]), "Leads a team of 1 worker, adopted as one worker: it reports for them");
  // The studio has no row for %9, yet the mark appears, as the slug alone tells that the
  // coordinator is elsewhere.
  rows.agent_rows[LocalTarget{}][1] = worker_row("%2", "desk", 2, "studio/%9");
  auto far_team = marks(LocalTarget{}, "desk", 2);
  ASSERT_EQ(ids(far_team), (std::vector<std::string>{"orch-cross-Local-desk-2", "orch-team-Local-desk-2"}));
  // Without short_team the badge also gives the size.
  EXPECT_EQ(text_of(far_team[1]), "team of 1");
}

TEST_F(Marks, RowsSortedThisMachineFirst) {
  // The rows are entered in the reverse of the expected order of machines. The two rows of machine
  // "a" have to keep their own order, %2 before %3.
  rows.agent_rows[RemoteTarget{"b", "Beta"}] = {agent_row("%1", "x", 1)};
  rows.agent_rows[RemoteTarget{"a", "Alpha"}] = {agent_row("%2", "x", 1), agent_row("%3", "x", 1)};
  rows.agent_rows[LocalTarget{}] = {agent_row("%4", "x", 1)};
  std::vector<std::string> order;
  for (auto& r : all_pane_rows_sorted(tree())) order.push_back(r.row.id);
  EXPECT_EQ(order, (std::vector<std::string>{"%4", "%2", "%3", "%1"}));
}

TEST_F(Marks, RowsSortByTheMachinesSlugNotTheirName) {
  // By name the order would be Alpha, Middle, Zed, that is %1, %3, %2. By slug it is "B", "a",
  // "b", because upper-case letters come before lower-case ones when characters are compared by
  // their codes.
  rows.agent_rows[RemoteTarget{"b", "Alpha"}] = {agent_row("%1", "x", 1)};
  rows.agent_rows[RemoteTarget{"a", "Zed"}] = {agent_row("%2", "x", 1)};
  rows.agent_rows[RemoteTarget{"B", "Middle"}] = {agent_row("%3", "x", 1)};
  std::vector<std::string> order;
  for (auto& r : all_pane_rows_sorted(tree())) order.push_back(r.row.id);
  EXPECT_EQ(order, (std::vector<std::string>{"%3", "%2", "%1"}));
}

}  // namespace
