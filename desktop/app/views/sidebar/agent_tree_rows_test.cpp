// The agent tree below a window's lead as the sidebar draws it: branch
// lines, the groups and their folds, worker nodes across machines, the
// orphaned workers, teammates and subagents, and what their clicks ask.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <sstream>

#include "desktop/app/testkit/services.hpp"
#include "desktop/app/testkit/home.hpp"
#include "desktop/app/shell/themes.hpp"
#include "desktop/app/views/sidebar/agent_tree_rows.hpp"
#include "desktop/ui/test/testkit.hpp"

namespace agent_tree_rows_test {

using namespace varlith;
using namespace varlith::sidebar;
namespace model = varlith::workspace::model;
namespace sapi = varlith::workspace::api;
namespace agents = varlith::core::agents;

// (The program's one home, removed when the program ends.)
const bool kHome = (desk_test::program_home(), true);

// The slug and name match the machine SetUp registers. They show up in element ids as
// "studio_Studio", and a parent written "studio/%1" points at a pane there.
const RemoteTarget kStudio{"studio", "Studio"};

// A bare row with no orchestration, team or subagents, so what a tree shows comes from what a test
// adds to it. The default state is idle, which a group's label does not count as working.
AgentPane pane(std::string id, std::string session, std::int64_t window, std::string state = "idle") {
  AgentPane a;
  a.id = std::move(id);
  a.session = std::move(session);
  a.window = window;
  a.agent = "claude";
  a.state = std::move(state);
  return a;
}
// Takes the row by value and hands the changed copy back, so calls wrap around pane(). The parent
// is a bare pane id on the row's own machine ("%1") or carries a machine slug ("here/%1") to reach
// across. An empty parent goes with a coordinator.
AgentPane with_orch(AgentPane a, std::string role, std::string parent, std::string run = "r1") {
  a.orch = agents::PaneOrch{.run = std::move(run), .role = std::move(role), .parent = std::move(parent)};
  return a;
}

// A host that writes down what the rows ask of it.
struct Recorder final : Host {
  // Set in SetUp; app() and services() dereference it, so it has to be there before the first row
  // is clicked.
  ui::App* app_ = nullptr;
  // Called anew for each request, so the host answers with the fixture's rows as they stand at
  // that moment.
  std::function<AgentTree()> tree;
  std::vector<std::string> asked;
  // Optional because it needs the app, which is not known when the fixture builds its host; the
  // first call of services() fills it.
  std::optional<desk_test::HookedServices> services_;
  ui::App& app() override { return *app_; }
  sapi::Services& services() override {
    if (!services_) {
      services_.emplace(*app_);
      // Any machine but the local one is written as "studio/", which is enough with a single
      // remote machine: window 0 of session s there reads "go studio/s:0", window 0 of main here
      // "go main:0".
      services_->went = [this](const SavedTarget& m, const std::string& s, std::int64_t i) {
        asked.push_back(fmt::format("go {}{}:{}", std::holds_alternative<LocalTarget>(m) ? "" : "studio/", s, i));
      };
    }
    return *services_;
  }
  AgentTree agent_tree() override { return tree(); }
  bool terminal_tab_active() override { return true; }
  void open_beside(const SavedTarget&, const std::string&, std::optional<std::int64_t>) override {}
  void rename_window(const SavedTarget&, const std::string&, std::int64_t, const std::string&) override {}
  void focus_session(const SavedTarget&, const std::string&) override {}
  void folds_changed() override {}
  void retry_local_agent() override {}
  void new_session(const SavedTarget&) override {}
  void close_session(const SavedTarget&, const std::string&) override {}
  void set_role(const SavedTarget&, std::string, std::string, std::string) override {}
  void return_focus() override {}
  void reshow_note() override {}
  // Keeps the parent as the row spelled it, machine slug included, so a test can tell which
  // machine's pane the worker is released from.
  void let_worker_go(const SavedTarget&, const AgentPane& row, std::string name, std::string parent) override {
    asked.push_back("release " + row.id + " " + name + " from " + parent);
  }
  void open_subagent(const SavedTarget&, const std::string& s, std::int64_t i, const std::string& lead,
                     const std::string& id, const std::string& description) override {
    asked.push_back(fmt::format("subagent {}:{} {}/{} {}", s, i, lead, id, description));
  }
  // Returns the list and leaves it empty, so an expectation sees just what was asked since the
  // previous take().
  std::vector<std::string> take() { return std::exchange(asked, {}); }
};

// This machine ("here") with session main and the studio; the rows of one
// lead drawn as a session section would, through the test's host.
struct AgentTreeRows : ::testing::Test {
  // Declared ahead of the menus because members are built in order and destroyed in reverse: the
  // menus entity is created from this app and has to be gone before it.
  ui::test::TestApp t;
  model::AgentRows rows;
  model::Sessions sessions;
  model::Machines machines;
  model::Graphs graphs;
  Recorder host;
  ui::Entity<Menus> menus = t.app.create<Menus>();
  ui::AppWindow* w = nullptr;
  float width = 300;
  // A clock that stands still, in milliseconds, so running times come out exact: a start 247'000
  // before it reads 4:07.
  std::int64_t now = 1'000'000'000;
  // The machine and pane whose tree gets drawn. The view reads both at each build, so a test may
  // change them and refresh instead of opening a new window.
  SavedTarget lead_machine = LocalTarget{};
  std::string lead_id = "%1";

  void SetUp() override {
    machines.account_machines.push_back(varlith::core::machines::Machine{.slug = "studio", .name = "Studio"});
    host.app_ = &t.app;
    host.tree = [this] { return tree(); };
  }
  // "here" is this machine's slug: it resolves parents such as "here/%1" and begins the fold keys,
  // as in "head-here/main/%1/workers". "This machine" is the name the tooltips print.
  AgentTree tree() { return AgentTree{rows, sessions, machines, graphs, "here", "This machine", nullptr}; }
  // Opens a window whose view is built again from the fixture's members on each refresh. After
  // changing rows, call refresh() and run_until_idle() before reading nodes.
  void open() {
    w = &t.open(
        [this](ui::AppWindow& win) {
          AgentTree tr = tree();
          // The frame holds a reference to the tree above, so both stay locals of this build, and
          // render_window_agents returns finished elements before they go. A new frame starts with
          // an empty store, so rows edited between builds are gathered afresh.
          AgentTreeFrame f{tr, width, menus.read(t.app).tree_folds, menus.downgrade(),
                           [this](ui::App&, const std::function<void(Host&)>& fn) { fn(host); },
                           [this] { return now; }};
          // Stands in for the sidebar's own window row. It drops the machine and writes "Local"
          // into the id, so the ids are right for workers of this machine, the ones the tests draw
          // in this form.
          f.window_row = [](const SavedTarget&, const std::string& s, const WindowInfo& info, bool, std::uint32_t,
                            bool, ui::AppWindow&) {
            return ui::div().id(fmt::format("winrow-Local-{}-{}", s, info.index)).child(ui::text(info.name));
          };
          ui::Element col = ui::div().flex_col().w(ui::px(width));
          const AgentPane* lead = nullptr;
          // The pointer aims into the row vector and holds for this build. With no row of that id
          // the tree is left out and just the unplaced orphans are drawn.
          for (auto& r : rows.agent_rows[lead_machine])
            if (r.id == lead_id) lead = &r;
          if (lead) col.children_from(render_window_agents(f, lead_machine, lead->session, lead->window, *lead,
                                                           palette(t.app), win));
          col.children_from(render_unplaced_orphans(f, kStudio, palette(t.app), win));
          return col;
        },
        {400, 2000});
    t.run_until_idle();
  }
  // The ids drawn, in order, among those that start with one of the prefixes.
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (auto& n : w->nodes()) {
      const std::string& id = n.element->id_;
      // No prefix begins another, so an id is added at most once. The suffixes drop parts inside a
      // row that share its prefix, such as "orphan-studio_Studio-%6-release", which would
      // otherwise count as rows.
      for (std::string_view pre : {"head-", "winrow-", "line-child-", "orphan-", "sub-", "mate-"})
        if (id.starts_with(pre) && !id.ends_with("-release") && !id.ends_with("-mark") && !id.ends_with("-team"))
          out.push_back(id);
    }
    return out;
  }
  // The pointer belongs to the frame now shown; look the node up again after a click or refresh.
  const ui::FrameNode* node(std::string_view id) {
    for (auto& n : w->nodes())
      if (n.element->id_ == id) return &n;
    return nullptr;
  }
  // Joins the texts depth first with "|". A child without text still adds its bar once something
  // stands before it, so a chevron, a label and an empty mark read "›|Workers · 1 working|".
  static std::string text_of(const ui::Element& e) {
    std::string s = e.text;
    for (auto& c : e.children) s += (s.empty() ? "" : "|") + text_of(c);
    return s;
  }
  // A missing node gives a text naming its id, so a failed comparison says which row was not
  // drawn.
  std::string text(std::string_view id) {
    auto* n = node(id);
    return n ? text_of(*n->element) : "<none " + std::string(id) + ">";
  }
  // Builds the tooltip directly, with no hovering. A missing node and a node without a tooltip
  // both give an empty string.
  std::string tip(std::string_view id) {
    auto* n = node(id);
    return n && n->element->extras().tooltip_builder ? text_of(n->element->extras().tooltip_builder(*w)) : "";
  }
  // A failed assertion here leaves this helper, not the test that called it. Running until idle
  // lets a toggled fold be drawn before the next lookup.
  void click(const std::string& id) {
    ASSERT_TRUE(t.click(id, w)) << id;
    t.run_until_idle();
  }
};

TEST_F(AgentTreeRows, TreeBranchLines) {
  struct Case {
    std::uint32_t depth;
    bool last, tall;
    float indent;
    // A last child's stem ends one pixel below the elbow's top: 12 gives 13, 17.5 gives 18.5. The
    // elbow is the indent less 6.5 but at least 1 wide: 16 gives 9.5, while 4 would fall below
    // zero and gives 1.
    float stem, elbow_top, elbow_w;  // stem < 0: it spans the whole child
  } cases[] = {
      {1, true, false, 8, 13, 12, 1.5f},  {1, true, true, 16, 18.5f, 17.5f, 9.5f},
      {2, false, false, 12, -1, 12, 5.5f}, {1, false, false, 4, -1, 12, 1},
  };
  for (auto& c : cases) {
    w = &t.open([&](ui::AppWindow&) {
      return ui::div().flex_col().child(tree_branch(c.depth, ui::div().id("child").h(ui::px(40)), c.last, c.tall,
                                         Hsla{0, 0, 1, 1}, c.indent));
    });
    t.run_until_idle();
    auto* child = node("child");
    ASSERT_TRUE(child);
    // A node's parent is an index into the same list. The wrapper holds the stem, the elbow and
    // then the child, and the count is asserted because the next line indexes them.
    const ui::FrameNode& wrap = w->nodes()[std::size_t(child->parent)];
    ASSERT_EQ(wrap.element->children.size(), 3u);
    const ui::Rect stem = wrap.element->children[0].bounds, elbow = wrap.element->children[1].bounds;
    EXPECT_FLOAT_EQ(child->element->bounds.x - wrap.element->bounds.x, c.indent);
    EXPECT_FLOAT_EQ(stem.x - wrap.element->bounds.x, 8.5f);
    EXPECT_FLOAT_EQ(stem.h, c.stem < 0 ? 40 : c.stem) << c.indent;
    EXPECT_FLOAT_EQ(elbow.y - wrap.element->bounds.y, c.elbow_top);
    EXPECT_FLOAT_EQ(elbow.w, c.elbow_w) << c.indent;
  }
  // From depth 5 on the child stands flush, without lines.
  ui::Element flush = tree_branch(5, ui::div().id("child"), true, false, Hsla{}, 16);
  EXPECT_EQ(flush.id_, "child");
}

TEST_F(AgentTreeRows, WorkersAcrossMachinesFoldAndComplete) {
  AgentPane lead = with_orch(pane("%1", "main", 0), "coordinator", "");
  AgentPane second = with_orch(pane("%2", "main", 1), "worker", "%1");
  // Nesting goes by the parent, not the run: %2 is in r2 and still stands under %1 of r1, with %3
  // of r1 below it.
  second.orch->run = "r2";
  rows.agent_rows[LocalTarget{}] = {lead, second, with_orch(pane("%3", "main", 2), "worker", "%2")};
  // %4 reaches its lead across machines. %6 names a pane no row has, which makes it an orphan; its
  // run r1 is led by %1, so it is placed in that lead's tree.
  rows.agent_rows[kStudio] = {with_orch(pane("%4", "s", 0, "working"), "worker", "here/%1"),
                              with_orch(pane("%6", "s", 3), "worker", "here/%99")};
  open();
  EXPECT_EQ(ids(), (std::vector<std::string>{"head-here/main/%1/workers", "winrow-Local-main-1", "head-here/main/%2/workers",
                                             "winrow-Local-main-2", "line-child-studio_Studio-%4", "orphan-studio_Studio-%6"}));
  EXPECT_EQ(text("head-here/main/%1/workers"), "⌄|Workers · 1 working");
  EXPECT_EQ(tip("line-child-studio_Studio-%4"), "On Studio: opens its window there");
  EXPECT_NE(text("line-child-studio_Studio-%4").find("claude · window 0 · Studio"), std::string::npos);
  EXPECT_TRUE(node("line-child-studio_Studio-%4-mark"));
  EXPECT_NE(text("orphan-studio_Studio-%6").find("claude · window 3 · Studio · its coordinator %99 is gone"),
            std::string::npos);
  EXPECT_EQ(tip("orphan-studio_Studio-%6"),
            "Worker of %99 on This machine, a pane that is not there now (its panes were renumbered, or it ended). "
            "Release it, or adopt it again by dragging its row onto an agent.");

  click("orphan-studio_Studio-%6-release");
  click("line-child-studio_Studio-%4");
  EXPECT_EQ(host.take(), (std::vector<std::string>{"release %6 %6 from here/%99", "go studio/s:0"}))
      << "the release goes no further than its button";

  // Folded: no worker shows; a prompt waiting on an active worker marks it.
  click("head-here/main/%1/workers");
  // The orphan goes with the fold because it belongs to the lead's group; an unplaced one would
  // still be drawn by render_unplaced_orphans.
  EXPECT_EQ(ids(), (std::vector<std::string>{"head-here/main/%1/workers"}));
  // The trailing bar is the mark, which has no text while an active worker is just working. The
  // prompt set below on %2, itself idle, turns it into "?".
  EXPECT_EQ(text("head-here/main/%1/workers"), "›|Workers · 1 working|");
  rows.agent_rows[LocalTarget{}][1].prompt = agents::Prompt{};
  w->refresh();
  t.run_until_idle();
  EXPECT_EQ(text("head-here/main/%1/workers"), "›|Workers · 1 working|?");
  EXPECT_EQ(tip("head-here/main/%1/workers"), "Workers · 1 working, collapsed");
  click("head-here/main/%1/workers");
  EXPECT_TRUE(node("winrow-Local-main-1"));

  // A done worker moves to the Completed group, folded at first.
  rows.agent_rows[kStudio][0].orch->done = true;
  rows.agent_rows[kStudio][0].state = "done";
  w->refresh();
  t.run_until_idle();
  EXPECT_EQ(text("head-here/main/%1/workers"), "⌄|Workers · 1 done");
  EXPECT_EQ(text("head-here/main/%1/workers-done"), "›|Completed (1)");
  EXPECT_FALSE(node("line-child-studio_Studio-%4"));
  click("head-here/main/%1/workers-done");
  EXPECT_TRUE(node("line-child-studio_Studio-%4"));
}

TEST_F(AgentTreeRows, EachLineCarriesTheStemsAndCardsOfTheWorkersAboveIt) {
  // %2 leads %3, which leads %4; %5 follows %2. Each stands on lines of
  // its own, and the lines between them draw the pieces of %2's and %3's
  // cards and %2's stem down to %5.
  rows.agent_rows[LocalTarget{}] = {with_orch(pane("%1", "main", 0), "coordinator", ""),
                                    with_orch(pane("%2", "main", 1), "worker", "%1"),
                                    with_orch(pane("%3", "main", 2), "worker", "%2"),
                                    with_orch(pane("%4", "main", 3), "worker", "%3"),
                                    with_orch(pane("%5", "main", 4), "worker", "%1")};
  // Pane %n stands in window n-1, so %2 is "winrow-Local-main-1" and %5 is "winrow-Local-main-4".
  // The stems and cards have to hold at both widths.
  for (float wide : {300.f, 200.f}) {
    width = wide;
    open();
    ui::Atlas mono(ui::Atlas::Format::alpha8, 512), colour(ui::Atlas::Format::rgba8, 512);
    ui::Scene scene;
    w->draw(scene, mono, colour);
    // The scene's quads, those of one column and colour that touch joined.
    struct Box {
      float x, y, w, h;
      std::string colour;
    };
    std::vector<Box> boxes;
    std::istringstream dump(ui::test::TestApp::dump_scene(scene));
    for (std::string line; std::getline(dump, line);) {
      Box b;
      char c[64] = {};
      // sscanf returns how many fields it filled, so lines of other shapes are skipped. The width
      // of 63 leaves room for the terminator in c.
      if (std::sscanf(line.c_str(), "quad %f,%f %fx%f %63s", &b.x, &b.y, &b.w, &b.h, c) != 5) continue;
      b.colour = c;
      // A quad extends a box whose bottom edge meets its top, so one at y 10 and 20 high followed
      // by one at y 30 and 20 high becomes a box 40 high. It grows downwards only, which relies on
      // pieces being listed from top to bottom.
      auto joins = std::find_if(boxes.begin(), boxes.end(), [&](const Box& o) {
        return o.x == b.x && o.w == b.w && o.colour == b.colour && std::abs(o.y + o.h - b.y) < 0.01f;
      });
      if (joins != boxes.end()) joins->h += b.h;
      else boxes.push_back(b);
    }
    auto top = [&](const char* id) { return node(id)->element->bounds.y; };
    auto bottom = [&](const char* id) { return node(id)->element->bounds.y + node(id)->element->bounds.h; };
    // True when one joined box of exactly this width covers the whole range, so a gap between two
    // lines' pieces fails it. The parameter w is a width and hides the fixture's window pointer.
    auto spans = [&](float w, float from, float to) {
      return std::any_of(boxes.begin(), boxes.end(), [&](const Box& b) {
        return b.w == w && b.y <= from + 0.01f && b.y + b.h >= to - 0.01f;
      });
    };
    // An assertion, not an expectation: top() and bottom() dereference the nodes without a check,
    // so the rows have to exist before they are called.
    ASSERT_EQ(ids(), (std::vector<std::string>{"head-here/main/%1/workers", "winrow-Local-main-1", "head-here/main/%2/workers",
                                               "winrow-Local-main-2", "head-here/main/%3/workers", "winrow-Local-main-3",
                                               "winrow-Local-main-4"}));
    // %2's stem, one pixel wide, from its row past its subtree to %5's row.
    EXPECT_TRUE(spans(1, top("winrow-Local-main-1"), top("winrow-Local-main-4"))) << wide;
    // %2's card, from its row to below %4's, and %3's inside it.
    const float card_w = node("winrow-Local-main-1")->element->bounds.w;
    EXPECT_TRUE(spans(card_w, top("winrow-Local-main-1"), bottom("winrow-Local-main-3"))) << wide;
    EXPECT_TRUE(spans(node("winrow-Local-main-2")->element->bounds.w, top("winrow-Local-main-2"),
                      bottom("winrow-Local-main-3")))
        << wide;
    EXPECT_FALSE(spans(card_w, top("winrow-Local-main-1"), bottom("winrow-Local-main-4"))) << "%5 is no part of %2's card";
  }
}

TEST_F(AgentTreeRows, DeepAndLoopingTreesEnd) {
  // %7 and %8 name each other; %10 leads a chain six deep.
  rows.agent_rows[LocalTarget{}] = {with_orch(pane("%7", "loop", 0), "worker", "%8"),
                                    with_orch(pane("%8", "loop", 1), "worker", "%7")};
  lead_id = "%7";
  open();
  auto got = ids();
  EXPECT_EQ(std::count(got.begin(), got.end(), "winrow-Local-loop-1"), 1);
  EXPECT_EQ(std::count(got.begin(), got.end(), "winrow-Local-loop-0"), 0) << "the lead is never drawn below itself";

  rows.agent_rows[LocalTarget{}] = {pane("%10", "c", 0)};
  // %11 to %16 take windows 1 to 6, each naming the pane before it as its parent: %11 names %10,
  // %16 names %15.
  for (int i = 11; i <= 16; i++)
    rows.agent_rows[LocalTarget{}].push_back(
        with_orch(pane(fmt::format("%{}", i), "c", i - 10), "worker", fmt::format("%{}", i - 1)));
  lead_id = "%10";
  w->refresh();
  t.run_until_idle();
  // Window rows down to depth 3, then compact entries; the limit of four
  // levels leaves %15 and %16 out.
  got.clear();
  // Heads are dropped because each level of the chain adds one, and the test is about which
  // workers are reached and in what form.
  for (auto& id : ids())
    if (!id.starts_with("head-")) got.push_back(id);
  EXPECT_EQ(got, (std::vector<std::string>{"winrow-Local-c-1", "winrow-Local-c-2", "winrow-Local-c-3",
                                           "line-child-Local-%14"}));
  EXPECT_NE(text("line-child-Local-%14").find("claude · window 4"), std::string::npos);
}

// A lead's tree takes the orphans placed under its pane as the plain
// reading of every orphan finds them, in their order, with a pane id that
// leads a run on each machine told apart by its machine.
TEST_F(AgentTreeRows, ALeadsTreeTakesTheOrphansPlacedUnderIt) {
  auto& here = rows.agent_rows[LocalTarget{}];
  auto& there = rows.agent_rows[kStudio];
  // The run alone does not pick the lead, since %1 leads r1 on both machines; the machine in the
  // lost parent decides. The studio's %8 names "here/%gone" and goes to this machine's %1, while
  // %3 names "studio/%gone" and goes to the studio's. Runs r3 and r4 have no coordinator, so %4
  // and %6 are under no lead.
  here = {with_orch(pane("%1", "main", 0), "coordinator", "", "r1"),
          with_orch(pane("%2", "main", 1), "coordinator", "", "r2"),
          with_orch(pane("%3", "main", 2), "worker", "studio/%gone", "r1"),
          with_orch(pane("%4", "main", 3), "worker", "studio/%gone", "r3")};
  there = {with_orch(pane("%1", "s", 0), "coordinator", "", "r1"),
           with_orch(pane("%9", "s", 1), "worker", "here/%gone", "r2"),
           with_orch(pane("%8", "s", 2), "worker", "here/%gone", "r1"),
           with_orch(pane("%7", "s", 3), "worker", "here/%gone", "r2"),
           with_orch(pane("%6", "s", 4), "worker", "here/%gone", "r4")};
  // Kept in a named variable because the frame below stores a reference to it.
  AgentTree tr = tree();
  AgentTreeFrame f{tr, width, menus.read(t.app).tree_folds, menus.downgrade(), nullptr, [this] { return now; }};
  // Hides the fixture's ids(). The local machine's slug text is empty, so its orphan reads "/%3".
  auto ids = [](const std::vector<OrphanedWorker>& list) {
    std::vector<std::string> out;
    for (auto& o : list) out.push_back(std::string(slug_text(o.machine)) + "/" + o.pane.id);
    return out;
  };
  struct Case {
    PaneRef lead;
    std::vector<std::string> want;
  } cases[] = {
      {{LocalTarget{}, "%1"}, {"studio/%8"}},
      {{LocalTarget{}, "%2"}, {"studio/%7", "studio/%9"}},
      {{kStudio, "%1"}, {"/%3"}},
      {{LocalTarget{}, "%3"}, {}},
      {{kStudio, "%9"}, {}},
  };
  // The order is checked too: %7 comes before %9 although the studio's rows list %9 first. Both
  // readings have to agree, and leads that are workers themselves get an empty list.
  for (const auto& c : cases) {
    EXPECT_EQ(ids(coordinator_orphans(f.orphans(), c.lead)), c.want) << c.lead.pane;
    EXPECT_EQ(ids(f.lead_tree(c.lead.machine, c.lead.pane)->orphans), c.want) << c.lead.pane;
  }
}

TEST_F(AgentTreeRows, SubagentsAndTeammates) {
  AgentPane lead = pane("%10", "main", 0, "working");
  lead.subagents = agents::Subagents{};
  // The literal is split because a hex escape takes all hex digits that follow, so the "b" of
  // "bug" would become part of it. The tooltip and the click further down show the description
  // without the escape character.
  lead.subagents->items = {{"a", "Explore", "find the \x1b" "bug", "running", now - 247'000, std::nullopt},
                           {"b", "", "", "running", now - 1000, std::nullopt},
                           {"c", "Plan", "", "done", 5000, 5000 + 3'723'000}};
  lead.team = agents::PaneTeam{.name = "t", .role = "lead"};
  lead.teammates = std::vector<agents::Teammate>{{"ana", "working"}, {"bo", "idle"}};
  AgentPane bo = pane("%11", "team2", 0);
  // The member and lead pane tie this row to the lead's "bo" entry, so bo is drawn as pane %11 and
  // opens its own window. Ana has no pane: her row's id is built from the lead's, "%10/tm-ana",
  // and a click opens the lead's window.
  bo.team = agents::PaneTeam{.name = "t", .role = "teammate", .member = "bo", .leadPane = "%10"};
  rows.agent_rows[LocalTarget{}] = {lead, bo};
  lead_id = "%10";
  open();
  EXPECT_EQ(ids(), (std::vector<std::string>{"head-here/main/%10/mates", "mate-Local-%11", "mate-Local-%10/tm-ana",
                                             "head-here/main/%10/subs", "sub-Local-%10-a-0", "sub-Local-%10-b-0",
                                             "head-here/main/%10/subs-done"}));
  // Active covers both teammates, ana working and bo idle.
  EXPECT_EQ(text("head-here/main/%10/mates"), "⌄|Teammates · 2 active");
  EXPECT_NE(text("mate-Local-%11").find("idle · team2 · window 0"), std::string::npos);
  EXPECT_NE(text("mate-Local-%10/tm-ana").find("working · in its lead's process"), std::string::npos);
  EXPECT_EQ(tip("mate-Local-%10/tm-ana"), "ana, %10's teammate in its own process: opens %10's window");
  EXPECT_EQ(text("head-here/main/%10/subs"), "⌄|Subagents · 2 running, 1 done");
  EXPECT_NE(text("sub-Local-%10-a-0").find("4:07"), std::string::npos);
  EXPECT_EQ(tip("sub-Local-%10-a-0"), "Explore: find the bug\nIn the agent's own process: opens its window");
  EXPECT_NE(text("sub-Local-%10-b-0").find("subagent|subagent"), std::string::npos) << "an empty type reads subagent";
  click("head-here/main/%10/subs-done");
  EXPECT_NE(text("sub-Local-%10-c-0").find("1:02:03"), std::string::npos);

  click("sub-Local-%10-a-0");
  click("mate-Local-%11");
  click("mate-Local-%10/tm-ana");
  // A subagent's click goes through open_subagent, which gets the lead and the subagent's id along
  // with the window, while the teammates' clicks just go to a window.
  EXPECT_EQ(host.take(), (std::vector<std::string>{"subagent main:0 %10/a find the bug", "go team2:0", "go main:0"}));
}

}  // namespace agent_tree_rows_test
