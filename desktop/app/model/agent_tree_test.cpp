// What hangs below a lead across machines: its worker tree, the orphaned
// workers and where they go, its teammates, the fold keys and summaries of
// its groups and the times of its subagents.
#include <gtest/gtest.h>

#include <limits>

#include <fmt/format.h>

#include "desktop/app/model/agent_tree.hpp"

namespace worker_tree_test {

using namespace varlith;
namespace model = varlith::workspace::model;
namespace agents = varlith::core::agents;

// The slug is what a parent such as "studio/%50" spells and what shape() prints, and SetUp puts
// the same slugs on the account. A parent naming a slug that is not there, such as "nowhere",
// resolves to no machine.
const RemoteTarget kStudio{"studio", "Studio"};
const RemoteTarget kAttic{"attic", "Attic"};

// A plain row without an orchestration record or a team: it can be named as a parent but reports
// to nobody and leads no run. The worker and coordinator helpers below start from it and add the
// record.
AgentPane pane(std::string id, std::string session, std::int64_t window, std::string state = "idle") {
  AgentPane a;
  a.id = std::move(id);
  a.session = std::move(session);
  a.window = window;
  a.agent = "claude";
  a.state = std::move(state);
  return a;
}
// The parent is written as the row would carry it: a bare "%1" is a pane on the worker's own
// machine, "here/%1" a pane on the machine with that slug. The run matters only to the orphan
// tests, which look for another coordinator of the same run.
AgentPane worker(std::string id, std::string session, std::int64_t window, std::string parent,
                 std::string run = "") {
  AgentPane a = pane(std::move(id), std::move(session), window);
  a.orch = agents::PaneOrch{.run = std::move(run), .role = "worker", .parent = std::move(parent)};
  return a;
}
// No parent is set, so the row is at the top of its tree; its run is what lets it take over
// orphans whose own coordinator is gone.
AgentPane coordinator(std::string id, std::string session, std::int64_t window, std::string run) {
  AgentPane a = pane(std::move(id), std::move(session), window);
  a.orch = agents::PaneOrch{.run = std::move(run), .role = "coordinator"};
  return a;
}

// The records live in the fixture and each test fills in the rows and slug it needs before asking.
struct WorkerTree : ::testing::Test {
  model::AgentRows rows;
  model::Sessions sessions;
  model::Machines machines;
  model::Graphs graphs;
  std::string slug = "here";
  // Without these two entries the parents that name the studio or the attic would resolve to no
  // machine. Having a machine here does not give it rows: a test that leaves its rows out has a
  // machine that is known but not loaded.
  void SetUp() override {
    machines.account_machines.push_back(varlith::core::machines::Machine{.slug = "studio", .name = "Studio"});
    machines.account_machines.push_back(varlith::core::machines::Machine{.slug = "attic", .name = "Attic"});
  }
  // The tree refers to the fixture's records but copies the slug, so a test must set or clear
  // `slug` before it calls this; a tree made earlier keeps the old one. No view holds extra window
  // rows here.
  AgentTree tree() { return AgentTree{rows, sessions, machines, graphs, slug, "This machine", nullptr}; }
  // Each call starts with an empty seen set, so one walk cannot hide panes from the next. The
  // nodes own copies of their panes, which is why they may outlive the temporary list of rows.
  std::vector<WorkerNode> workers_of(const SavedTarget& m, std::string id, std::uint32_t limit = 4) {
    SeenPanes seen;
    AgentTree t = tree();
    return collect_worker_tree(t, all_pane_rows_sorted(t), PaneRef{m, std::move(id)}, limit, seen);
  }
  // "id(child child)" per node, the remote ones with their slug.
  static std::string shape(const std::vector<WorkerNode>& nodes) {
    std::string out;
    for (auto& n : nodes) {
      if (!out.empty()) out += " ";
      if (auto* r = std::get_if<RemoteTarget>(&n.machine)) out += r->slug + "/";
      out += n.pane.id;
      if (!n.workers.empty()) out += "(" + shape(n.workers) + ")";
    }
    return out;
  }
};

TEST_F(WorkerTree, WorkersOrderedAcrossMachinesAndNested) {
  // The rows are stored out of order on purpose. %9 comes first because session "b" sorts before
  // "main", %11 precedes %2 in window 1 because "1" sorts before "2" as text, and %5 in window 3
  // comes last on this machine.
  rows.agent_rows[LocalTarget{}] = {pane("%1", "main", 0),         worker("%5", "main", 3, "%1"),
                                    worker("%2", "main", 1, "%1"),  worker("%9", "b", 0, "%1"),
                                    worker("%3", "main", 2, "%2"),  worker("%4", "main", 0, "%1"),
                                    worker("%11", "main", 1, "%1")};
  rows.agent_rows[kStudio] = {worker("%7", "s", 0, "here/%1")};
  rows.agent_rows[kAttic] = {worker("%8", "s", 0, "here/%1")};
  // %4 runs in its coordinator's own window; the other machines after
  // this one, by slug; within a window by pane id as text.
  EXPECT_EQ(shape(workers_of(LocalTarget{}, "%1")), "%9 %11 %2(%3) %5 attic/%8 studio/%7");
  // One level keeps the direct workers in the same order and drops only %3, which hangs below %2.
  EXPECT_EQ(shape(workers_of(LocalTarget{}, "%1", 1)), "%9 %11 %2 %5 attic/%8 studio/%7");
  EXPECT_EQ(workers_of(LocalTarget{}, "%1", 0).size(), 0u);
  // Without the slug of this machine, "here/%1" names nobody.
  slug.clear();
  // The local workers stay because their parents are bare ids, which need no slug to resolve.
  EXPECT_EQ(shape(workers_of(LocalTarget{}, "%1")), "%9 %11 %2(%3) %5");
}

TEST_F(WorkerTree, LoopsAndDepthEnd) {
  // %7 and %8 name each other, %6 names itself, %10…%15 is a chain.
  rows.agent_rows[LocalTarget{}] = {worker("%7", "loop", 0, "%8"), worker("%8", "loop", 1, "%7"),
                                    worker("%6", "loop", 2, "%6"), pane("%10", "c", 0),
                                    worker("%11", "c", 1, "%10"),  worker("%12", "c", 2, "%11"),
                                    worker("%13", "c", 3, "%12"),  worker("%14", "c", 4, "%13"),
                                    worker("%15", "c", 5, "%14")};
  // The walk marks %7 itself as seen, places %8, then finds %7 again as the worker of %8 and stops
  // there.
  EXPECT_EQ(shape(workers_of(LocalTarget{}, "%7")), "%8");
  EXPECT_EQ(shape(workers_of(LocalTarget{}, "%8")), "%7");
  // %6 is its own only worker and already in the seen set as the coordinator, so nothing is left
  // to place.
  EXPECT_EQ(shape(workers_of(LocalTarget{}, "%6")), "");
  // %11 to %14 fill the four levels; %15 would be a fifth and is cut.
  EXPECT_EQ(shape(workers_of(LocalTarget{}, "%10")), "%11(%12(%13(%14)))");
  // One seen set over two walks places each pane once.
  SeenPanes seen;
  AgentTree t = tree();
  auto all = all_pane_rows_sorted(t);
  // Starting one pane lower, the same four levels reach %15. The walk leaves %11 to %15 in `seen`:
  // %11 as its coordinator, the others as placed workers.
  EXPECT_EQ(shape(collect_worker_tree(t, all, PaneRef{LocalTarget{}, "%11"}, 4, seen)), "%12(%13(%14(%15)))");
  // The only worker of %10 is %11, which the first walk added as its coordinator, so the second
  // walk has nothing to place although %11 was never drawn.
  EXPECT_EQ(shape(collect_worker_tree(t, all, PaneRef{LocalTarget{}, "%10"}, 4, seen)), "");
}

// A walk of its own places what a walk given a set of its own places:
// across machines and nested, without the coordinator's own window, to
// its depth, and through loops each pane once.
TEST_F(WorkerTree, AWalkOfItsOwnPlacesWhatAWalkWithASetDoes) {
  // %22 has two rows here, one reporting to %21 and one to %27. %20 has no row at all and is only
  // named as a parent, yet its workers must be found.
  rows.agent_rows[LocalTarget{}] = {pane("%1", "main", 0),         worker("%5", "main", 3, "%1"),
                                    worker("%2", "main", 1, "%1"),  worker("%9", "b", 0, "%1"),
                                    worker("%3", "main", 2, "%2"),  worker("%4", "main", 0, "%1"),
                                    worker("%11", "main", 1, "%1"), worker("%7", "loop", 0, "%8"),
                                    worker("%8", "loop", 1, "%7"),  worker("%6", "loop", 2, "%6"),
                                    worker("%21", "c", 1, "%20"),   worker("%22", "c", 2, "%21"),
                                    worker("%23", "c", 3, "%22"),   worker("%24", "c", 4, "%23"),
                                    worker("%25", "c", 5, "%24"),   worker("%26", "c", 6, "%21"),
                                    worker("%27", "c", 7, "%26"),   worker("%22", "d", 0, "%27")};
  // These ids also exist on this machine. studio/%1 reports to the studio's %7, not to the local
  // one, so panes have to be told apart by machine as well as by id.
  rows.agent_rows[kStudio] = {worker("%7", "s", 0, "here/%1"), worker("%1", "s", 1, "%7")};
  rows.agent_rows[kAttic] = {worker("%8", "s", 0, "here/%1")};
  // In the case of %20, the second %22 would fit below %27 at the fourth level, but it is already
  // placed below %21 and must not appear again. From %21 the walk starts one level lower, so %25
  // comes within reach.
  struct Case {
    SavedTarget machine;
    std::string pane;
    std::uint32_t limit;
    std::string want;
  } cases[] = {
      {LocalTarget{}, "%1", 4, "%9 %11 %2(%3) %5 attic/%8 studio/%7(studio/%1)"},
      {LocalTarget{}, "%1", 1, "%9 %11 %2 %5 attic/%8 studio/%7"},
      {LocalTarget{}, "%1", 0, ""},
      {LocalTarget{}, "%7", 4, "%8"},
      {LocalTarget{}, "%6", 4, ""},
      {LocalTarget{}, "%20", 4, "%21(%22(%23(%24)) %26(%27))"},
      {LocalTarget{}, "%21", 4, "%22(%23(%24(%25))) %26(%27)"},
      {kStudio, "%7", 4, "studio/%1"},
      {kAttic, "%8", 4, ""},
      {LocalTarget{}, "%99", 4, ""},
  };
  AgentTree t = tree();
  const auto all = all_pane_rows_sorted(t);
  // The index points into `all`, so that list has to stay alive and unchanged for as long as the
  // index is used.
  const WorkerIndex index = index_workers(t, all);
  for (const auto& c : cases) {
    const PaneRef ref{c.machine, c.pane};
    // A new set for each case: a shared one would carry the panes of earlier cases along and empty
    // the later trees.
    SeenPanes seen;
    EXPECT_EQ(shape(collect_worker_tree(index, ref, c.limit, seen)), c.want) << c.pane;
    EXPECT_EQ(shape(collect_worker_tree(index, ref, c.limit)), c.want) << c.pane;
  }
}

TEST_F(WorkerTree, OrphansAndWhereTheyGo) {
  // The studio has rows but no %50, so %21 is an orphan. It is matched by its run r2 on the
  // studio, the machine its coordinator was on, and not on its own.
  rows.agent_rows[LocalTarget{}] = {coordinator("%1", "main", 0, "r1"), worker("%20", "main", 4, "%99", "r1"),
                                    worker("%21", "main", 5, "studio/%50", "r2")};
  // %9 and %10 both name panes gone from this machine. %9 finds %1 leading its run r1; nobody
  // leads r9, so %10 is still listed but without a place.
  rows.agent_rows[kStudio] = {worker("%9", "s", 3, "here/%99", "r1"), worker("%10", "s", 1, "here/%98", "r9"),
                              worker("%6", "s", 2, "here/%1", "r1"), worker("%8", "s", 4, "attic/%2", "r1"),
                              coordinator("%3", "s", 0, "r2")};
  // Same machine (%20): never an orphan; a coordinator that is there (%6)
  // or on a machine not loaded (%8) neither.
  AgentTree t = tree();
  auto placed = collect_orphaned_workers(t, all_pane_rows_sorted(t));
  std::vector<std::string> got;
  for (auto& p : placed) {
    // Only the studio is told apart from this machine, which is enough since no worker runs on the
    // attic here.
    std::string s = std::string(std::get_if<RemoteTarget>(&p.orphan.machine) ? "studio/" : "") + p.orphan.pane.id +
                    " of " + p.orphan.coordinator.pane;
    if (p.place) s += " under " + p.place->pane;
    got.push_back(s);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"%21 of %50 under %3", "studio/%10 of %98", "studio/%9 of %99 under %1"}))
      << "this machine first, then by pane id in byte order";
  // %21's coordinator is gone on the studio; its run is led there by %3.
  EXPECT_EQ(placed[0].orphan.coordinator, (PaneRef{kStudio, "%50"}));
  // %10 has no place, so %9 is the only one filed under %1.
  auto under = coordinator_orphans(placed, PaneRef{LocalTarget{}, "%1"});
  ASSERT_EQ(under.size(), 1u);
  EXPECT_EQ(under[0].pane.id, "%9");
  // The studio has no orphans under a %1 of its own: the key compares the machine too, not just
  // the pane id.
  EXPECT_TRUE(coordinator_orphans(placed, PaneRef{kStudio, "%1"}).empty());
  // A coordinator is there on this machine, but a worker without a run has nothing to match it by.
  AgentPane no_run = worker("%4", "s", 0, "here/%99");
  EXPECT_EQ(run_coordinator_of(all_pane_rows_sorted(t), no_run, LocalTarget{}), std::nullopt);
}

// Workers on the studio whose coordinators on this machine are gone, each
// run led here by another pane: every one is found and placed, and the
// rows read follow the rows, not the square of the workers across.
TEST_F(WorkerTree, OrphansAcrossMachinesCostTheirRowsOnce) {
  constexpr int n = 400;
  auto& here = rows.agent_rows[LocalTarget{}];
  auto& there = rows.agent_rows[kStudio];
  for (int i = 0; i < n; i++) {
    here.push_back(coordinator(fmt::format("%{}", i), "main", i, fmt::format("r{}", i)));
    // The ids from 400 on exist on no machine, so every worker is an orphan. Worker %5, for
    // example, reports to here/%405 and has run r5, which the local %5 leads.
    there.push_back(worker(fmt::format("%{}", i), "s", i, fmt::format("here/%{}", n + i), fmt::format("r{}", i)));
  }
  AgentTree t = tree();
  auto all = all_pane_rows_sorted(t);
  // The counter keeps growing over everything this thread has collected, so only the difference
  // around the call tells what this call read.
  std::size_t before = tree_work_on_this_thread().rows_read;
  auto placed = collect_orphaned_workers(t, all);
  std::size_t read = tree_work_on_this_thread().rows_read - before;
  ASSERT_EQ(placed.size(), std::size_t(n));
  for (auto& p : placed) {
    ASSERT_TRUE(p.place) << p.orphan.pane.id;
    EXPECT_EQ(p.place->pane, p.orphan.pane.id) << "led by the coordinator of its own run";
  }
  // With 800 rows the limit is 3200 reads. Checking each of the 400 workers against the 400
  // coordinators would take about 160000, so a nested search fails here while a few passes over
  // the rows do not.
  EXPECT_LE(read, 4 * all.size()) << "rows read for " << all.size() << " rows";
}

// The orphans found from the frame's index of the workers are those that
// reading every row finds, placed alike: across machines by slug (this
// machine's own among them, known or not), to machines not known or not
// loaded, to panes there and gone, with pane ids repeated across machines.
TEST_F(WorkerTree, TheOrphansFromTheWorkersIndexAreThoseOfTheRows) {
  // Turns each orphan into text with all its machines spelled out, so two lists compare equal only
  // if workers, lost coordinators, places and order agree.
  auto described = [](const std::vector<PlacedOrphan>& placed) {
    std::vector<std::string> out;
    for (auto& p : placed) {
      auto slug = [](const SavedTarget& m) { return std::string(slug_text(m).empty() ? "local" : slug_text(m)); };
      std::string s = slug(p.orphan.machine) + "/" + p.orphan.pane.id + " of " + slug(p.orphan.coordinator.machine) +
                      "/" + p.orphan.coordinator.pane;
      if (p.place) s += " under " + slug(p.place->machine) + "/" + p.place->pane;
      out.push_back(s);
    }
    return out;
  };
  // The expected number of orphans is given as well, so that two ways that both find nothing
  // cannot pass for agreeing. In the last case studio/%1 lacks here/%2 and attic/%3 lacks
  // studio/%2, which makes two; the other two workers name panes that are there.
  struct Case {
    std::string name, slug;
    std::size_t orphans;
    std::vector<std::pair<SavedTarget, AgentPane>> rows;
  } cases[] = {
      {"one machine",
       "here",
       0,
       {{LocalTarget{}, worker("%2", "a", 1, "%1", "r")}, {LocalTarget{}, worker("%3", "a", 2, "%9", "r")}}},
      {"gone from this machine",
       "here",
       1,
       {{LocalTarget{}, coordinator("%1", "main", 0, "r1")},
        {kStudio, worker("%9", "s", 3, "here/%99", "r1")},
        {kStudio, worker("%6", "s", 2, "here/%1", "r1")},
        {kStudio, worker("%5", "s", 5, "studio/%77", "r1")}}},
      {"this machine's slug not known",
       "",
       0,
       {{LocalTarget{}, coordinator("%1", "main", 0, "r1")}, {kStudio, worker("%9", "s", 3, "here/%99", "r1")}}},
      {"gone from another machine, one not loaded, one not known",
       "here",
       1,
       {{LocalTarget{}, worker("%21", "main", 5, "studio/%50", "r2")},
        {LocalTarget{}, worker("%22", "main", 6, "attic/%50", "r2")},
        {LocalTarget{}, worker("%23", "main", 7, "nowhere/%50", "r2")},
        {kStudio, coordinator("%3", "s", 0, "r2")},
        {kStudio, coordinator("%4", "s", 1, "r2")}}},
      {"ids again across machines",
       "here",
       2,
       {{LocalTarget{}, coordinator("%1", "main", 0, "r")},
        {kStudio, worker("%1", "s", 1, "here/%2", "r")},
        {kAttic, worker("%1", "t", 1, "here/%1", "r")},
        {kAttic, worker("%2", "t", 2, "studio/%1", "q")},
        {kAttic, worker("%3", "t", 3, "studio/%2", "")}}},
  };
  for (const auto& c : cases) {
    // The fixture is shared by the cases of the loop, so rows left from the one before would add
    // machines and coordinators to the next.
    rows.agent_rows.clear();
    // Has to come before tree(), which copies the slug.
    slug = c.slug;
    for (const auto& [m, row] : c.rows) rows.agent_rows[m].push_back(row);
    AgentTree t = tree();
    const auto all = all_pane_rows_sorted(t);
    const auto want = described(collect_orphaned_workers(t, all));
    EXPECT_EQ(want.size(), c.orphans) << c.name;
    EXPECT_EQ(described(collect_orphaned_workers(index_workers(t, all))), want) << c.name;
  }
}

// The frame's index of the workers answers as reading every row does, over
// enough rows that its tables grow many times: workers reporting within
// their machine, across machines by slug (this machine's own among them),
// to a machine not known and to panes not there, with pane ids repeated
// on one machine and across machines.
TEST_F(WorkerTree, TheWorkersIndexAnswersAsTheRowsDo) {
  const std::vector<SavedTarget> fleet{LocalTarget{}, kStudio, kAttic};
  const std::vector<std::string> slugs{"here", "studio", "attic", "nowhere"};
  // Each machine gets the rows for k from 0 to 299. Ids wrap at 250, so the row for k = 250 is a
  // second %0 on its machine.
  for (int i = 0; i < 900; i++) {
    const SavedTarget& m = fleet[std::size_t(i % 3)];
    const int k = i / 3;
    std::string id = fmt::format("%{}", k % 250);  // from 250 on, ids come again
    // Every tenth row leads and the nine after it report to it: k = 23 is %23 with parent %20.
    if (k % 10 == 0) {
      rows.agent_rows[m].push_back(coordinator(id, fmt::format("s{}", k / 10), 0, fmt::format("r{}", k / 10)));
      continue;
    }
    // The parent's number does not wrap as the ids do: k = 253 is a second %3 that reports to
    // %250, a pane with no row.
    std::string parent = fmt::format("%{}", k - k % 10);
    // k = 21 becomes a worker of studio/%20 on whichever machine it runs, so for the studio's own
    // row the slug names its own machine.
    if (k % 7 == 0) parent = slugs[std::size_t(k % 4)] + "/" + parent;
    // Comes last because it replaces the whole parent, slug included: k = 91 is a multiple of both
    // 7 and 13 and ends up with "%gone" on its own machine.
    if (k % 13 == 0) parent = "%gone";
    rows.agent_rows[m].push_back(worker(id, fmt::format("s{}", k / 10), k % 10, parent));
  }
  AgentTree t = tree();
  const auto all = all_pane_rows_sorted(t);
  const WorkerIndex index = index_workers(t, all);
  // Follows the index's pointers to values, so that its answer can be compared with the copies
  // find_workers_of returns.
  auto indexed = [](const std::vector<std::pair<const SavedTarget*, const AgentPane*>>& list) {
    std::vector<std::pair<SavedTarget, std::string>> out;
    for (auto& [machine, row] : list) out.emplace_back(*machine, row->id);
    return out;
  };
  std::size_t asked = 0, with_workers = 0;
  for (const SavedTarget& m : fleet)
    for (int k = 0; k < 310; k++) {
      const PaneRef ref{m, fmt::format("%{}", k)};
      const auto read = find_workers_of(t, ref);
      ASSERT_EQ(index.workers_of(ref), read.size()) << ref.pane;
      std::vector<std::pair<SavedTarget, std::string>> want;
      for (auto& r : read) want.emplace_back(r.machine, r.row.id);
      // The order has to match as well as the members, since callers may take the workers from
      // either.
      ASSERT_EQ(indexed(index.rows_at(ref)), want) << ref.pane;
      asked++, with_workers += !read.empty();
    }
  // The loop asks only about numbered panes, so the parent that many workers share without its
  // pane existing is checked on its own.
  EXPECT_EQ(index.workers_of(PaneRef{kStudio, "%gone"}), find_workers_of(t, PaneRef{kStudio, "%gone"}).size());
  // Guards against comparing empty answers only. The parents are the 30 tens on each of three
  // machines, so about 90 of the 930 panes asked have workers, against a limit of 46.
  EXPECT_GT(with_workers, asked / 20) << "the table asks about panes that have workers";
  // Each pane's first row, however often its id comes again.
  for (std::size_t i = 0; i < all.size(); i++) {
    // A plain search from the front, which ends at i at the latest because that row matches
    // itself. For the second %0 of a machine it stops at the first one.
    std::size_t first = 0;
    while (!(all[first].machine == all[i].machine && all[first].row.id == all[i].row.id)) first++;
    ASSERT_EQ(index.pane_at({index.place_of(all[i].machine), all[i].row.id}), first) << all[i].row.id;
  }
  // The attic has rows, so the index holds its place; it is the pane that is missing.
  EXPECT_EQ(index.pane_at({index.place_of(kAttic), "%999"}), std::nullopt);
}

// The slug of this machine is needed only when a local worker is named to another machine. A
// remote worker brings its own slug, so studio/%6 and attic/%6 work even while this machine's is
// not known.
TEST_F(WorkerTree, TheReferenceACoordinatorsMachineKnows) {
  struct Case {
    SavedTarget worker, coordinator;
    std::string slug;
    std::optional<std::string> want;
  } cases[] = {
      {LocalTarget{}, LocalTarget{}, "", "%6"},
      {kStudio, kStudio, "here", "%6"},
      {kStudio, LocalTarget{}, "", "studio/%6"},
      {LocalTarget{}, kStudio, "here", "here/%6"},
      {LocalTarget{}, kStudio, "", std::nullopt},
      {kAttic, kStudio, "", "attic/%6"},
  };
  for (auto& c : cases) {
    slug = c.slug;
    EXPECT_EQ(worker_reference(tree(), c.worker, "%6", c.coordinator), c.want);
  }
}

TEST_F(WorkerTree, Teammates) {
  // The lead lists three members in its own process. "bo" also has a pane below, so the list must
  // show it once, as the pane.
  AgentPane lead = pane("%10", "main", 0);
  lead.team = agents::PaneTeam{.name = "t", .role = "lead"};
  lead.teammates = std::vector<agents::Teammate>{{"ana", "working"}, {"bo", "idle"}, {"cy", "done"}};
  auto member = [](std::string id, std::string session, std::int64_t window, std::string name, bool ended = false) {
    AgentPane a = pane(std::move(id), std::move(session), window);
    a.team = agents::PaneTeam{.name = "t", .role = "teammate", .member = std::move(name), .leadPane = "%10",
                              .ended = ended};
    return a;
  };
  // Session "a", window 0 would put this one first of all if the lead's pane id were not compared;
  // it belongs to the lead in %99.
  AgentPane other_lead = member("%15", "a", 0, "zed");
  other_lead.team->leadPane = "%99";
  std::vector<AgentPane> panes = {lead,
                                  member("%11", "b", 3, "bo"),
                                  member("%12", "b", 1, ""),
                                  member("%13", "a", 2, "di", true),
                                  other_lead};
  auto entries = teammates_of(lead, panes);
  std::vector<std::string> names;
  for (auto& e : entries) names.push_back(teammate_name(e) + (teammate_done(e) ? " done" : ""));
  // "bo" is the pane member; a member without a name shows its agent.
  EXPECT_EQ(names, (std::vector<std::string>{"di done", "claude", "bo", "ana", "cy done"}));
  EXPECT_TRUE(team_ended(entries[0]));
  EXPECT_EQ(entries[3].lead, "%10");
  AgentPane no_lead = lead;
  // The members still name %10 as their lead, but a row whose own role is not lead gets no team.
  no_lead.team->role = "teammate";
  EXPECT_TRUE(teammates_of(no_lead, panes).empty());
}

TEST_F(WorkerTree, FoldKeysAndSummaries) {
  AgentPane lead = pane("%3", "main", 0);
  EXPECT_EQ(agent_fold_key(tree(), LocalTarget{}, lead, "workers"), "here/main/%3/workers");
  EXPECT_EQ(agent_fold_key(tree(), kStudio, lead, "subs", true), "studio/main/%3/subs-done");
  slug.clear();
  // Folds kept under the "local" key are separate from those under "here", so the key of a group
  // changes once the slug is known.
  EXPECT_EQ(agent_fold_key(tree(), LocalTarget{}, lead, "mates", true), "local/main/%3/mates-done");

  EXPECT_EQ(count_summary({{"working", 2}, {"done", 0}}), "2 working");
  EXPECT_EQ(count_summary({{"working", 0}, {"done", 0}}), "");
  // The total of 3 is not shown as soon as one count is above zero; it stands in only when all are
  // zero, as in the next line.
  EXPECT_EQ(group_label("Subagents", {{"running", 2}, {"lost", 0}, {"done", 1}}, 3), "Subagents · 2 running, 1 done");
  EXPECT_EQ(group_label("Workers", {{"working", 0}, {"done", 0}}, 3), "Workers · 3");
}

TEST_F(WorkerTree, SubagentsOrderAndElapsed) {
  auto item = [](std::string id, std::string state, std::int64_t start, std::optional<std::int64_t> end = {}) {
    return agents::SubagentItem{id, "", "", std::move(state), start, end};
  };
  agents::Subagents subs;
  // "d" has no end, so its start of 200 ranks it before the two that ended at 100; of those, "e"
  // started at 7 and "b" at 5, so "e" goes first.
  subs.items = {item("a", "running", 1), item("b", "done", 5, 100), item("c", "lost", 1), item("d", "done", 200),
                item("e", "done", 7, 100), item("f", "odd", 1)};
  auto g = split_subagents(subs);
  std::string active, done;
  for (auto* i : g.active) active += i->id;
  for (auto* i : g.done) done += i->id;
  EXPECT_EQ(active, "acf");
  EXPECT_EQ(done, "deb") << "newest end first, the later start first between equal ends";
  EXPECT_EQ(g.running, 1u);
  // "c" is lost by its state and "f" has a state that is neither running nor done, which counts as
  // lost too.
  EXPECT_EQ(g.lost, 2u);

  // A fixed clock keeps the running times exact. Part seconds are dropped: 3599.9 seconds still
  // read 59:59, and 3723 seconds are 1:02:03.
  const std::int64_t now = 10'000'000'000;
  struct Case {
    agents::SubagentItem item;
    std::optional<std::string> want;
  } cases[] = {
      {item("x", "running", now - 247'000), "4:07"},
      {item("x", "running", now - 3'599'900), "59:59"},
      {item("x", "running", now - 3'600'000), "1:00:00"},
      {item("x", "done", 1000, 1000 + 3'723'000), "1:02:03"},
      {item("x", "done", 5000, 10), "0:00"},
      {item("x", "done", 5000, std::numeric_limits<std::int64_t>::min()), "0:00"},
      {item("x", "running", 0), std::nullopt},
  };
  // An end before the start reads 0:00, even the smallest 64-bit value, from which subtracting the
  // start would overflow. A start of zero means no start, so there is no time to show.
  for (auto& c : cases) EXPECT_EQ(subagent_elapsed(c.item, now), c.want) << c.item.startedAt;
}

TEST_F(WorkerTree, LeadWindowCaption) {
  AgentPane lead = coordinator("%1", "main", 2, "r");
  // The literal is in two parts because a hex escape takes every hex digit that follows, and the
  // "b" of "bug" is one. The control character must not reach the caption, which reads "fix-bug".
  lead.orch->worktree = "fix-\x1b" "bug";
  rows.agent_rows[LocalTarget{}] = {lead, pane("%2", "main", 3)};
  EXPECT_EQ(lead_window_caption(tree(), LocalTarget{}, "main", 2, "main"), "main · window 2 · ⑂ fix-bug");
  // %2 has no orchestration record but still leads its window as the first row there. With no name
  // and no worktree only the window part is left.
  EXPECT_EQ(lead_window_caption(tree(), LocalTarget{}, "main", 3, ""), "window 3");
  // Window 4 has no rows and therefore no lead.
  EXPECT_EQ(lead_window_caption(tree(), LocalTarget{}, "main", 4, ""), std::nullopt);
}

}  // namespace worker_tree_test
