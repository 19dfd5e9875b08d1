// The workspace: split layouts, client names, the saved form of tabs and
// their restore, the tab history, exact tmux targets and versions on a bare
// workspace; then desk-workspace's start and commands against a real share
// of this build's kelm, seen through a recording proxy.
#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include <ctime>
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "kelm/base/subprocess.hpp"
#include "kelm/testkit/served.hpp"
#include "desktop/app/testkit/forward.hpp"

#include "desktop/app/shell/helpers.hpp"
#include "desktop/app/shell/log.hpp"
#include "desktop/app/model/pane_refs.hpp"
#include "desktop/app/shell/start.hpp"
#include "desktop/app/workspace/api/item.hpp"
#include "desktop/app/testkit/workspace.hpp"
#include "desktop/app/workspace/jobs.hpp"
#include "desktop/app/machine/localjobs.hpp"
#include "desktop/app/workspace/panes.hpp"
#include "desktop/app/testkit/eventually.hpp"
#include "desktop/app/testkit/home.hpp"
#include "desktop/app/testkit/forward.hpp"
#include "desktop/app/testkit/proxy.hpp"
#include "desktop/app/testkit/share.hpp"
#include "desktop/app/workspace/workspace.hpp"
#include "desktop/ui/test/testkit.hpp"

namespace {

using namespace varlith::workspace;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The bare workspaces' jobs read agent.json: never the real home's.
const bool private_home = (desk_test::program_home(), true);

// Builds the expected trees. Without ratios the kids get equal shares, a third each for three; a
// node with no view id of its own is a split, and false means its kids stand side by side.
SplitNode row(std::vector<SplitNode> kids, std::vector<float> ratios = {}) {
  if (ratios.empty()) ratios.assign(kids.size(), 1.0f / static_cast<float>(kids.size()));
  return SplitNode{std::nullopt, false, ratios, std::move(kids)};
}
// The same split turned, so its kids are stacked from top to bottom; ratios follow the rules of a
// row.
SplitNode col(std::vector<SplitNode> kids, std::vector<float> ratios = {}) {
  SplitNode n = row(std::move(kids), std::move(ratios));
  n.vertical = true;
  return n;
}
SplitNode leaf(std::uint32_t id) { return SplitNode::of(id); }

// A new leaf beside a target joins the parent split when the direction is the same, and all shares
// become equal. Across the parent's direction, the target's place becomes a split of two halves,
// and the outer shares, such as 0.7 and 0.3, stay as they were.
TEST(SplitLayout, InsertSplit) {
  struct Case {
    const char* name;
    SplitNode start;
    std::uint32_t target;
    bool vertical, before;
    bool inserted;
    SplitNode want;
  } cases[] = {
      {"leaf becomes a split of halves", leaf(1), 1, false, false, true, row({leaf(1), leaf(9)}, {0.5f, 0.5f})},
      {"before puts the new leaf first", leaf(1), 1, true, true, true, col({leaf(9), leaf(1)}, {0.5f, 0.5f})},
      {"same direction: equal shares, not halves", row({leaf(1), leaf(2)}, {0.5f, 0.5f}), 1, false, false, true,
       row({leaf(1), leaf(9), leaf(2)})},
      {"across directions nests in the leaf's place", row({leaf(1), leaf(2)}, {0.7f, 0.3f}), 2, true, false, true,
       row({leaf(1), col({leaf(2), leaf(9)}, {0.5f, 0.5f})}, {0.7f, 0.3f})},
      {"a leaf in a stack nested in a row", row({leaf(1), col({leaf(2), leaf(3)})}, {0.6f, 0.4f}), 3, false, false,
       true, row({leaf(1), col({leaf(2), row({leaf(3), leaf(9)}, {0.5f, 0.5f})})}, {0.6f, 0.4f})},
      {"no such leaf", row({leaf(1), leaf(2)}), 7, false, false, false, row({leaf(1), leaf(2)})},
  };
  for (auto& c : cases) {
    // The insertion edits the tree in place, so each case works on a copy. For the leaf that does
    // not exist, the tree is compared as well as the answer: a refused insertion must leave no
    // trace.
    SplitNode n = c.start;
    EXPECT_EQ(insert_split(n, c.target, 9, c.vertical, c.before), c.inserted) << c.name;
    EXPECT_EQ(n, c.want) << c.name;
  }
}

TEST(SplitLayout, RemoveLeafEqualizeAndOrder) {
  SplitNode n = row({leaf(1), leaf(2), leaf(3)}, {0.25f, 0.5f, 0.25f});
  // The shares that remain are scaled to sum to 1 again: 0.25 and 0.25 out of 0.5 give one half
  // each.
  EXPECT_TRUE(remove_view_leaf(n, 2));
  EXPECT_EQ(n, row({leaf(1), leaf(3)}, {0.5f, 0.5f}));
  // With one kid left the split dissolves into that kid, so the tree never holds a split of one.
  EXPECT_TRUE(remove_view_leaf(n, 1));
  EXPECT_EQ(n, leaf(3));
  EXPECT_FALSE(remove_view_leaf(n, 3));  // a lone leaf stays; the tab closes instead

  SplitNode deep = row({col({leaf(4), row({leaf(5), leaf(6)}, {0.9f, 0.1f})}, {0.2f, 0.8f}), leaf(7)}, {0.3f, 0.7f});
  EXPECT_EQ(layout_view_ids(deep), (std::vector<std::uint32_t>{4, 5, 6, 7}));
  // Equal shares are given at every depth by the number of direct kids, not of leaves: the column
  // keeps half of the width though it holds three of the four views.
  equalize_views(deep);
  EXPECT_EQ(deep, row({col({leaf(4), row({leaf(5), leaf(6)})}), leaf(7)}));
  // The inner row had two leaves, so 6 takes the row's place in the column, and the reading order
  // of the others does not change.
  EXPECT_TRUE(remove_view_leaf(deep, 5));
  EXPECT_EQ(layout_view_ids(deep), (std::vector<std::uint32_t>{4, 6, 7}));
}

// The nearest edge wins, numbered 0 left, 1 right, 2 top and 3 bottom. At 90, 50 in a pane of 100
// by 100 the right edge is 10 pixels away and the others at least 50. On a tie the lower number
// wins, so the bottom right corner counts as right.
TEST(SplitLayout, DropEdges) {
  struct Case {
    float w, h, x, y;
    std::uint8_t edge;
  } cases[] = {
      {100, 100, 50, 50, 0},  // the centre: all four at 0.5, left keeps the place
      {100, 100, 50, 0, 2},   // top edge at mid-width
      {100, 100, 0, 0, 0},    // top-left corner
      {100, 100, 90, 50, 1},  {100, 100, 50, 95, 3}, {100, 100, 100, 100, 1},
      {0, 100, 0, 50, 0},     // a pane of width 0 counts as 1 pixel
  };
  for (auto& c : cases) EXPECT_EQ(drop_edge(0, 0, c.w, c.h, c.x, c.y), c.edge) << c.x << "," << c.y;
}

// Each call returns a callback that takes the bounds when the split is laid out. Entries are keyed
// by the first number and the path together: the second write to the same key replaces the first,
// while the same path under 2 is an entry of its own.
TEST(SplitLayout, RecordSplitBounds) {
  auto map = std::make_shared<SplitBounds>();
  record_split_bounds(map, 1, {0, 2})({0, 0, 10, 10});
  record_split_bounds(map, 1, {0, 2})({5, 5, 20, 20});
  record_split_bounds(map, 2, {0, 2})({1, 1, 1, 1});
  ASSERT_EQ(map->size(), 2u);
  EXPECT_EQ(map->at(SplitKey{1, {0, 2}}).w, 20);
}

TEST(ClientNames, BaseThenBase36Suffixes) {
  std::string id = "dbars0000001xyz";  // the base is its first 13 characters
  std::string base = "dbars0000001x";
  std::set<std::string> taken;
  EXPECT_EQ(next_client_name(id, taken), base);
  std::vector<std::string> got;
  // A name is the base alone, then the base with a suffix counted in base 36. So index 1 has
  // suffix 0, index 36 has z, and index 37 is the first with two digits, 10.
  for (int i = 0; i < 38; i++) {
    std::string n = next_client_name(id, taken);
    got.push_back(n);
    taken.insert(n);
  }
  EXPECT_EQ(got[1], base + "0");
  EXPECT_EQ(got[2], base + "1");
  EXPECT_EQ(got[36], base + "z");
  EXPECT_EQ(got[37], base + "10");
  // The names that exist are 1 bare base, 36 with one character and 36 * 36 - 36 = 1260 from 10 to
  // zz, 1297 together. The first loop took 38 of them and this one takes the rest.
  for (int i = 38; i < 1297; i++) taken.insert(next_client_name(id, taken));
  EXPECT_TRUE(taken.contains(base + "zz"));
  EXPECT_EQ(next_client_name(id, taken), base);  // all taken: the base again
}

// The target is the session and the client joined by two underscores. The leading = makes tmux
// match the whole name instead of a prefix, and the colon ends the session part, so a name holding
// a colon or a space would change what is addressed. Such names get no target at all, nor does an
// empty one or one of 65 characters.
TEST(LocalTargets, ExactAndOnlyForKelmNames) {
  EXPECT_EQ(local_client_target("bars", "d1"), "=bars__d1:");
  for (std::string bad : std::vector<std::string>{"", "a b", "a:b", "x;kill-server", "-t=", std::string(65, 'a'), "é"})
    EXPECT_FALSE(local_client_target(bad, "d1")) << bad;
  EXPECT_FALSE(local_client_target("bars", "d 1"));
}

// The answer says whether the first version is newer than the second. A release is newer than its
// own release candidates, and candidates compare by number. No answer, rather than false, comes
// back when either side is not a full version of three parts; a leading v is accepted.
TEST(Versions, NewerRelease) {
  struct Case {
    const char *running, *seen;
    std::optional<bool> newer;
  } cases[] = {{"0.2.0", "0.1.9", true},        {"0.2.0", "0.2.0", false},       {"0.2.0", "0.2.1", false},
               {"1.0.0", "0.9.9", true},        {"0.2.0", "0.2.0-rc.3", true},   {"0.2.0-rc.3", "0.2.0", false},
               {"0.2.0-rc.4", "0.2.0-rc.3", true}, {"0.2.0", "garbage", std::nullopt}, {"v0.2.0", "0.1.0", true},
               {"0.2", "0.1.0", std::nullopt}};
  for (auto& c : cases) EXPECT_EQ(version_is_newer(c.running, c.seen), c.newer) << c.running << " " << c.seen;
}

TEST(VaultIndex, OnlyARegularFileOfLayoutTwo) {
  desk_test::TempDir tmp("ws-index");
  const fs::path d = tmp.path();
  std::ofstream(d / "good.json") << R"({"layout":2,"dirs":{"bars":{"0":"src"}},"other":1})";
  std::ofstream(d / "old.json") << R"({"layout":1,"dirs":{"bars":{"0":"src"}}})";
  // The padding alone is one byte more than 8 MiB (8 << 20 = 8388608), so the file is past the
  // limit whatever surrounds it.
  std::ofstream(d / "big.json") << R"({"layout":2,"pad":")" << std::string((8 << 20) + 1, 'x') << R"("})";
  // Opening a pipe for reading normally blocks until a writer comes, and here none ever does: a
  // reader that opened it like a regular file would hang the test.
  ASSERT_EQ(::mkfifo((d / "fifo.json").c_str(), 0600), 0);
  auto good = model::read_vault_index(d / "good.json", true);
  ASSERT_TRUE(good.text && good.time);
  auto dirs = model::parse_vault_index(*good.text);
  ASSERT_TRUE(dirs);
  EXPECT_EQ((*dirs)["bars"]["0"], "src");
  auto old = model::read_vault_index(d / "old.json", true);
  // Reading and parsing refuse different things: the old file is read in full, and only the parser
  // turns its layout down.
  EXPECT_FALSE(model::parse_vault_index(*old.text));
  auto big = model::read_vault_index(d / "big.json", true);
  // A file that is too large still reports its time but not its text, which sets it apart from a
  // missing file or a pipe, where both are absent.
  EXPECT_TRUE(big.time);
  EXPECT_FALSE(big.text);
  auto fifo = model::read_vault_index(d / "fifo.json", true);  // never blocks
  EXPECT_FALSE(fifo.time || fifo.text);
  EXPECT_FALSE(model::read_vault_index(d / "missing.json", true).time);
}

// A bare workspace in a test window: no start, no loops.
struct Bare : ::testing::Test {
  // Members are destroyed in reverse order, so the app declared first outlives the workspace and
  // the subscriptions made on it.
  ui::test::TestApp t;
  ui::AppWindow* w = nullptr;
  // Optional so that a test can drop the workspace before the app goes and see what dies with it.
  std::optional<WorkspaceEntity> e;
  // Fills in by hand what the tests need of a started workspace: a model, a client id, the window
  // and the executor. The terminal is registered first, as the views made later depend on it.
  void SetUp() override {
    varlith::terminal::register_terminal(t.app);
    w = &t.open([](ui::AppWindow&) { return ui::div(); });
    Workspace ws;
    ws.model = model::make_model(t.app);
    ws.machine.client_id = "dtest0000001";
    ws.window = w;
    ws.exec = &t.exec;
    e = t.app.create<Workspace>(std::move(ws));
  }
  template <class F>
  void with(F&& f) {
    // The callback runs inside the workspace's update. It must not call this helper again, because
    // operations on a workspace never update the same entity a second time.
    e->update(t.app, [&](Workspace& ws, Cx& cx) { f(ws, cx); });
  }
  // A model record changed in place, as a job's answer would have.
  template <class T>
  T& poke(const ui::Entity<T>& entity) {
    // The cast goes around the model's usual write, so no observer is told of the change. A test
    // that counts redraws sees only those of the function under test.
    return const_cast<T&>(entity.read(t.app));
  }
  // A view without its session: a connection's own status changes would
  // redraw the workspace at any moment and blur what these tests count.
  TabView view(Workspace& ws, Cx& cx, std::string session, bool shell = false) {
    // Without an executor the view is made but not connected. The pointer is put back right after,
    // since the delayed reads and the jobs of later calls need it.
    auto* exec = std::exchange(ws.exec, nullptr);
    TabView v = new_terminal_view(ws, LocalTarget{}, session, cx);
    ws.exec = exec;
    v.local_shell = shell;
    return v;
  }
  // Puts the tab in place without activating it, so the caller sets the active index. The layout's
  // leaves must carry the ids of the views, which count up from 1 in the order the views were
  // made, across all tabs.
  void add_term(Workspace& ws, std::vector<TabView> views, SplitNode layout, std::uint32_t focused) {
    ws.group.tabs.push_back(Tab{term_tab_id(ws.group.next_tab_id++), TermContent{std::move(views), std::move(layout), focused}});
  }
  // The tab gets its key and an empty item: enough for saving, ordering and closing, which go by
  // the key.
  void add_side(Workspace& ws, api::ItemKey k) { ws.group.tabs.push_back(Tab{TabId{std::move(k)}, SideItem{}}); }
  // The settings and documents kinds saved as their views save them.
  void register_saved_kinds(ui::App& app) {
    auto none = [](ui::App&, const api::ItemArgs&) -> api::ItemHandle { return nullptr; };
    api::register_item_kind(app, "settings",
                            {.make = none, .save = [](const api::ItemKey&) -> std::optional<SavedTab> {
                               return st::saved_tab(st::tab::Settings{});
                             }});
    api::register_item_kind(app, "doc",
                            {.make = none,
                             .takes = api::takes_machine | api::takes_scope,
                             .save = [](const api::ItemKey& k) -> std::optional<SavedTab> {
                               return st::saved_tab(st::tab::Doc{*k.machine, *k.scope});
                             }});
  }
  // A tab of one local shell made active (its re-reads start no job), and
  // counters of the pane re-reads' events.
  std::vector<ui::Subscription> counting;
  // Both counters are captured by reference while the subscriptions live in the fixture, so the
  // counters must be declared in the test's body and no event may be sent once that body has
  // ended.
  void count_pane_reads(int& reads, int& polls) {
    const model::Model& m = e->read(t.app).model;
    counting.push_back(desk_test::on_event<events::ApplyUiMode>(t.app, m, [&reads](auto&) { reads++; }));
    counting.push_back(desk_test::on_event<events::PollLayouts>(t.app, m, [&polls](auto&) { polls++; }));
    with([&](Workspace& ws, Cx& cx) {
      add_term(ws, {view(ws, cx, "bars", true)}, leaf(1), 1);
      ws.group.active = 0;
    });
  }
};

TEST_F(Bare, SavedFormOfTabs) {
  with([&](Workspace& ws, Cx& cx) {
    register_saved_kinds(cx.app());
    add_side(ws, api::ItemKey{"settings"});
    add_side(ws, api::ItemKey{"whats_new"});
    // A row of three, the last a local shell: two kids, shares renormalised.
    std::vector<TabView> vs{view(ws, cx, "a"), view(ws, cx, "b"), view(ws, cx, "", true)};
    add_term(ws, vs, row({leaf(1), leaf(2), leaf(3)}, {0.25f, 0.5f, 0.25f}), 2);
    add_side(ws, api::ItemKey{"ghosts", LocalTarget{}});
    // Index 2 is the terminal tab. Of the four tabs only the settings and this one are saved,
    // because the other two kinds have no saver registered here, so the active index is written as
    // 1.
    ws.group.active = 2;
  });
  const Workspace& ws = e->read(t.app);
  SavedTabs s = saved_tabs_with_active(t.app, ws.group);
  ASSERT_EQ(s.tabs.size(), 2u);
  EXPECT_EQ(s.tabs[0], st::saved_tab(st::tab::Settings{}));
  EXPECT_EQ(s.active, 1u);  // the index among the saved tabs
  auto root = st::saved_tab_as<st::tab::Term>(s.tabs[1])->root;
  ASSERT_TRUE(root.split());
  EXPECT_TRUE(root.split()->row);
  ASSERT_EQ(root.split()->sizes.size(), 2u);
  // The shell's quarter is gone, and the rest is divided by 0.75: 0.25 becomes one third and 0.5
  // becomes two thirds.
  EXPECT_NEAR(root.split()->sizes[0], 1.0 / 3, 1e-6);
  EXPECT_NEAR(root.split()->sizes[1], 2.0 / 3, 1e-6);
  EXPECT_TRUE(root.split()->kids[1].leaf()->focused);
  EXPECT_FALSE(root.split()->kids[0].leaf()->focused);
}

// A kind beyond the file's own eight that a view registered: its tab is
// written with the others and comes back by the kinds the registry names,
// its members as its view saved them.
TEST_F(Bare, AViewsOwnKindIsSavedAndComesBack) {
  namespace json = varlith::core::json;
  // A whole number that is not negative reads back unsigned.
  const SavedTab probe{"probe", {{"n", json::Value{std::uint64_t{7}}}}};
  // Collects what the restore function is handed, so that the members can be compared after their
  // way through the file.
  std::vector<SavedTab> restored;
  with([&](Workspace& ws, Cx& cx) {
    register_saved_kinds(cx.app());
    api::register_item_kind(cx.app(), "probe",
                            {.make = [](ui::App&, const api::ItemArgs&) { return api::make_item({}, nullptr); },
                             .save = [&](const api::ItemKey&) -> std::optional<SavedTab> { return probe; },
                             .restore = [&](const SavedTab& s) -> std::optional<api::ItemArgs> {
                               restored.push_back(s);
                               return api::ItemArgs{};
                             }});
    add_side(ws, api::ItemKey{"settings"});
    add_side(ws, api::ItemKey{"probe"});
    ws.group.active = 1;
    ws.tabs_restored = true;
    save_tabs(ws, cx);
  });
  const std::vector<std::string> kinds = api::saved_kinds(t.app);
  EXPECT_EQ(kinds, (std::vector<std::string>{"probe"})) << "kinds that save but never restore are not read";
  auto back = st::load_saved_tabs(kinds);
  // Removed before the assertions on what was read, so a failing one does not leave the file to
  // the next test in this home.
  fs::remove(st::tabs_json_path());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->tabs, (std::vector<SavedTab>{st::saved_tab(st::tab::Settings{}), probe}));
  EXPECT_EQ(back->active, 1u);

  with([&](Workspace& ws, Cx& cx) {
    // Cleared first, so that the tabs counted afterwards are the restored ones alone.
    ws.group.tabs.clear();
    ws.group.active.reset();
    restore_tabs(ws, *back, cx);
  });
  EXPECT_EQ(restored, (std::vector<SavedTab>{probe}));
  const Workspace& ws = e->read(t.app);
  ASSERT_EQ(ws.group.tabs.size(), 1u) << "the settings kind registered here restores nothing";
  EXPECT_EQ(ws.group.tabs[0].id.key.kind, "probe");
  // The file named index 1, the probe. The settings tab before it was not brought back, so the
  // active index moves down to 0.
  EXPECT_EQ(ws.group.active, 0u);
}

TEST_F(Bare, SavedNodeEdges) {
  // Four tabs go in and three come out. The one of shells alone leaves nothing to save, so the
  // third and fourth tabs are found at 1 and 2 in the saved list.
  with([&](Workspace& ws, Cx& cx) {
    std::vector<TabView> vs{view(ws, cx, "a"), view(ws, cx, "", true)};
    add_term(ws, vs, row({leaf(1), leaf(2)}), 2);                      // one survivor: its leaf
    add_term(ws, {view(ws, cx, "", true)}, leaf(3), 3);                // only shells: not saved
    add_term(ws, {view(ws, cx, "c"), view(ws, cx, "d")}, row({leaf(4), leaf(5)}, {0.0f, 0.0f}), 4);  // sum 0
    // A share that is not a number spoils the sum for its neighbours too, so both fall back to
    // equal shares as they do for a sum of 0.
    add_term(ws, {view(ws, cx, "e"), view(ws, cx, "f")}, row({leaf(6), leaf(7)}, {NAN, 1.0f}), 6);
  });
  auto saved = saved_tabs_of(t.app, e->read(t.app).group.tabs);
  ASSERT_EQ(saved.size(), 3u);
  auto first = st::saved_tab_as<st::tab::Term>(saved[0])->root;
  ASSERT_TRUE(first.leaf());
  EXPECT_EQ(first.leaf()->session, "a");
  EXPECT_FALSE(first.leaf()->focused);  // the focused view was the shell
  for (std::size_t i : {1u, 2u}) {
    auto term = st::saved_tab_as<st::tab::Term>(saved[i]);
    EXPECT_EQ(term->root.split()->sizes, (std::vector<float>{0.5f, 0.5f})) << i;
  }
}

// Side tabs open through the kinds the views registered, each with the
// arguments its key gives; a kind no view registered opens nothing.
TEST_F(Bare, SideTabsOpenThroughTheRegisteredKinds) {
  // One entry for each item really made, which tells a tab opened from a tab brought forward.
  std::vector<api::ItemArgs> asked;
  with([&](Workspace& ws, Cx& cx) {
    // No view has registered the kind yet, so the call leaves no tab behind; the same call after
    // the registration opens one.
    open_tab_for(ws, api::ItemKey{"shortcuts"}, cx);
    EXPECT_TRUE(ws.group.tabs.empty());
    for (const char* k : {"shortcuts", "doc", "docs"})
      api::register_item_kind(cx.app(), k,
                              {.make = [&asked, &cx](ui::App&, const api::ItemArgs& a) {
                                 // The factories hold this update's context by reference, so the
                                 // calls that open tabs through them belong in the same update.
                                 asked.push_back(a);
                                 return api::make_item(cx.app().focus_handle(),
                                                       [](ui::AppWindow&) { return ui::div().id("page"); });
                               },
                               .takes = std::string_view(k) == "shortcuts"
                                            ? std::uint8_t{0}
                                            : std::uint8_t(api::takes_machine | api::takes_scope)});
    open_tab_for(ws, api::ItemKey{"shortcuts"}, cx);
    // Asked twice with the same scope, this makes one tab. Another scope or another machine makes
    // another, so five calls after the registration give four tabs.
    open_tab(ws, "doc", api::ItemArgs{.scope = "notes/a"}, cx);
    open_tab(ws, "doc", api::ItemArgs{.scope = "notes/a"}, cx);
    open_tab(ws, "doc", api::ItemArgs{.scope = "notes/b", .local = false, .machine = RemoteTarget{"m2", "m2"}}, cx);
    open_tab(ws, "docs", machine_args(RemoteTarget{"m2", "m2"}), cx);
  });
  const Workspace& ws = e->read(t.app);
  ASSERT_EQ(ws.group.tabs.size(), 4u);
  EXPECT_EQ(ws.group.tabs[0].id.key.kind, "shortcuts");
  EXPECT_EQ(ws.group.tabs[1].id, (TabId{api::ItemKey{"doc", LocalTarget{}, "notes/a"}}));
  EXPECT_TRUE(std::get<SideItem>(ws.group.tabs[1].content).item);
  ASSERT_EQ(asked.size(), 4u) << "a tab asked for again is brought forward";
  EXPECT_EQ(asked[0].window, w);
  EXPECT_EQ(asked[1].scope, "notes/a");
  // The machine was not named, and the tab's key then stands for this machine, as the comparison
  // with the local target above shows.
  EXPECT_TRUE(asked[1].local);
  EXPECT_EQ(asked[1].services, ws.services.get());
  EXPECT_FALSE(asked[2].local);
  EXPECT_EQ(asked[2].machine, SavedTarget(RemoteTarget{"m2", "m2"}));
  EXPECT_EQ(asked[3].content, std::nullopt);

  // A page that throws while it draws shows why in its tab.
  with([&](Workspace& ws, Cx&) {
    // Replaces the item of an open tab by one that throws as it draws. The exception must end in
    // the tab as text and not leave the frame, where it would take the whole window down.
    std::get<SideItem>(ws.group.tabs[0].content).item =
        api::make_item({}, [](ui::AppWindow&) -> ui::Element { throw std::runtime_error("no pixels"); });
  });
  auto tab = tab_view_element(e->read(t.app).group.tabs[0], *w);
  ASSERT_EQ(tab.children.size(), 1u);
  EXPECT_EQ(tab.children[0].text, "this page could not be drawn: no pixels");
}

// A session's graph is one tab: asked again for another window, the open
// one is scoped again instead of a second opening.
TEST_F(Bare, TheAgentGraphOfASessionIsOneTabScopedAgain) {
  // An item that only notes the windows it is told to show, which separates scoping an open tab
  // again from making a new one.
  struct Scoped final : api::Item {
    std::vector<std::optional<std::int64_t>>* told;
    explicit Scoped(std::vector<std::optional<std::int64_t>>* t) : told(t) {}
    ui::FocusHandle focus_handle() const override { return {}; }
    ui::Element render(api::ItemContext&) override { return ui::div(); }
    void show_window(std::optional<std::int64_t> w) override { told->push_back(w); }
  };
  std::vector<std::optional<std::int64_t>> opened_with, told;
  with([&](Workspace& ws, Cx& cx) {
    api::register_item_kind(cx.app(), "graph",
                            {.make = [&](ui::App&, const api::ItemArgs& a) -> api::ItemHandle {
                               opened_with.push_back(a.graph_window);
                               return std::make_shared<Scoped>(&told);
                             },
                             .takes = api::takes_machine | api::takes_scope});
    // The first call opens the tab with window 2, the second finds that scope already shown, the
    // third tells the open item to show the whole session, and the fourth is for another session
    // and opens a second tab. Hence two items made and one call to show a window.
    show_agent_graph(ws, LocalTarget{}, "bars", 2, cx);
    show_agent_graph(ws, LocalTarget{}, "bars", 2, cx);
    show_agent_graph(ws, LocalTarget{}, "bars", std::nullopt, cx);
    show_agent_graph(ws, LocalTarget{}, "other", std::nullopt, cx);
  });
  const Workspace& ws = e->read(t.app);
  ASSERT_EQ(ws.group.tabs.size(), 2u);
  EXPECT_EQ(opened_with, (std::vector<std::optional<std::int64_t>>{2, std::nullopt}));
  EXPECT_EQ(told, (std::vector<std::optional<std::int64_t>>{std::nullopt})) << "the same scope asks nothing";
  // The tab keeps the scope it was last given, not the one it was opened with; the next call is
  // compared with this value.
  EXPECT_EQ(std::get<SideItem>(ws.group.tabs[0].content).window, std::nullopt);
}

TEST_F(Bare, RestoreBuildsViewsSharesAndActive) {
  auto saved_leaf = [](std::string s, bool f) { return SavedNode{st::SavedLeaf{LocalTarget{}, std::move(s), f}}; };
  SavedTabs saved;
  // Sizes that cannot be used restore as equal shares; the last focused leaf wins.
  saved.tabs.push_back(st::saved_tab(st::tab::Term{SavedNode{st::SavedSplit{true, {-1.0f, 3.0f}, {saved_leaf("a", true), saved_leaf("b", true)}}}}));
  // One size for two kids cannot be matched up, so these get equal shares as well.
  saved.tabs.push_back(st::saved_tab(st::tab::Term{SavedNode{st::SavedSplit{false, {0.2f}, {saved_leaf("c", false), saved_leaf("d", false)}}}}));
  saved.tabs.push_back(st::saved_tab(st::tab::Vault{"/nonexistent/vault"}));  // its view does not bring it back
  saved.active = 2;  // names a skipped tab: the first restored one becomes active
  with([&](Workspace& ws, Cx& cx) {
    for (const char* k : {"doc", "settings"})
      api::register_item_kind(cx.app(), k, [](ui::App&, const api::ItemArgs&) { return api::make_item({}, nullptr); });
    api::register_item_kind(cx.app(), "vault",
                            {.make = [](ui::App&, const api::ItemArgs&) { return api::make_item({}, nullptr); },
                             .restore = [](const SavedTab&) -> std::optional<api::ItemArgs> { return std::nullopt; }});
    restore_tabs(ws, saved, cx);
  });
  const Workspace& ws = e->read(t.app);
  ASSERT_EQ(ws.group.tabs.size(), 2u);
  EXPECT_EQ(ws.group.active, 0u);
  auto* a = ws.group.tabs[0].term();
  EXPECT_EQ(a->layout, row({leaf(1), leaf(2)}, {0.5f, 0.5f}));  // row true is not vertical
  EXPECT_EQ(a->focused, 2u);
  auto* b = ws.group.tabs[1].term();
  EXPECT_TRUE(b->layout.vertical);
  EXPECT_EQ(b->layout.ratios, (std::vector<float>{0.5f, 0.5f}));
  // View ids run on through the tabs: the first tab took 1 and 2, so the second starts at 3.
  EXPECT_EQ(b->focused, 3u);  // none marked: the first view
  // A client name has to be unique only among the views of one session. Since a and b are
  // different sessions, neither needs a suffix.
  EXPECT_EQ(a->views[0].client, "dtest0000001");
  EXPECT_EQ(b->views[0].client, "dtest0000001");  // another session: the base again
}

TEST_F(Bare, CloseWalksHistoryAndKeepsTwentyClosed) {
  with([&](Workspace& ws, Cx& cx) {
    register_saved_kinds(cx.app());
    for (auto k : std::vector<api::ItemKey>{api::ItemKey{"settings"}, api::ItemKey{"shortcuts"}, api::ItemKey{"docs", LocalTarget{}},
                                       api::ItemKey{"metrics", LocalTarget{}}})
      add_side(ws, k);
    // Builds a history of shortcuts, metrics, docs. Closing docs goes back to metrics, the one
    // visited before it, which slides from index 3 to 2 as the closed tab leaves the list.
    activate_tab_at(ws, 1, cx);
    activate_tab_at(ws, 3, cx);
    activate_tab_at(ws, 2, cx);
    close_tab_at(ws, 2, cx);  // back to the most recent remaining: Metrics, now at 2
    EXPECT_EQ(ws.group.active, 2u);
    EXPECT_EQ(ws.group.tabs[*ws.group.active].id.key.kind, "metrics");
    close_tab_at(ws, 0, cx);  // left of the active one: same tab, index one less
    EXPECT_EQ(ws.group.active, 1u);
    // Moving shortcuts from 0 to 1 pushes metrics to 0, and the active index follows the tab and
    // not the position.
    move_tab_to(ws, 0, 1, cx);
    EXPECT_EQ(ws.group.active, 0u);
    // Twenty five closings overflow the list of twenty. The oldest go first, so documents 0 to 4
    // are dropped and the front of the list is 5.
    for (int i = 0; i < 25; i++) {
      add_side(ws, api::ItemKey{"doc", LocalTarget{}, std::to_string(i)});
      close_tab_at(ws, ws.group.tabs.size() - 1, cx);
    }
    EXPECT_EQ(ws.group.closed_tabs.size(), 20u);
    EXPECT_EQ(st::saved_tab_as<st::tab::Doc>(ws.group.closed_tabs.front())->scope, "5");
    // No saver is registered for this kind, so closing it adds nothing and document 24 stays the
    // latest.
    add_side(ws, api::ItemKey{"whats_new"});
    close_tab_at(ws, ws.group.tabs.size() - 1, cx);
    EXPECT_EQ(st::saved_tab_as<st::tab::Doc>(ws.group.closed_tabs.back())->scope, "24");  // what's new is never kept
    // Two tabs are left. When the last one goes, the active index is empty and not 0, which would
    // point past the end of the list.
    close_tab_at(ws, 0, cx);
    close_tab_at(ws, 0, cx);
    EXPECT_FALSE(ws.group.active);
    EXPECT_TRUE(ws.group.tabs.empty());
  });
}

TEST_F(Bare, FocusCycleCloseAndSplitDepth) {
  with([&](Workspace& ws, Cx& cx) {
    focus_session(ws, LocalTarget{}, "bars", cx);
    ASSERT_EQ(ws.group.tabs.size(), 1u);
    // With no target given, the split shows the focused session a second time. The new view needs
    // a client name of its own, so the suffixes 0 and 1 appear.
    split_view(ws, false, std::nullopt, cx);
    split_view(ws, false, std::nullopt, cx);
    auto* t = ws.group.active_term();
    EXPECT_EQ(t->layout, row({leaf(1), leaf(2), leaf(3)}));
    EXPECT_EQ(t->views[1].client, "dtest00000010");
    EXPECT_EQ(t->views[2].client, "dtest00000011");
    focus_session(ws, LocalTarget{}, "bars", cx);  // shown already: no new tab
    EXPECT_EQ(ws.group.tabs.size(), 1u);
    focus_tab_view(ws, 1, cx);
    // One step back from the first view wraps round to the last.
    cycle_view(ws, -1, cx);
    EXPECT_EQ(t->focused, 3u);
    close_view(ws, 3, cx);
    EXPECT_EQ(t->focused, 2u);  // the one before it
    focus_tab_view(ws, 1, cx);
    close_view(ws, 1, cx);
    EXPECT_EQ(t->focused, 2u);  // first closed: the one after it
    EXPECT_EQ(t->layout, leaf(2));
    // Alternating directions nest one level per split; past the limit a
    // split is refused and the tab keeps its views.
    for (std::size_t i = 0; i < kMaxSplitDepth + 4; i++) split_view(ws, i % 2 == 0, std::nullopt, cx);
    EXPECT_EQ(split_depth(t->layout), kMaxSplitDepth);
    // A refusal must not leave behind a view that no leaf shows, so views and leaves are counted
    // against each other.
    EXPECT_EQ(t->views.size(), layout_view_ids(t->layout).size());
  });
}

// Counts the workspace's redraw requests.
struct Notes {
  int count = 0;
  ui::Subscription sub;
};
// Kept on the heap because the observer holds a plain pointer to the counter, which must not move
// when the object is returned. Dropping the result ends the subscription, so a test keeps it for
// as long as it counts.
std::unique_ptr<Notes> count_notes(ui::App& app, const WorkspaceEntity& e) {
  auto n = std::make_unique<Notes>();
  n->sub = app.observe_raw(e.id(), [p = n.get()](ui::App&) { p->count++; });
  return n;
}

// The id is the index after an @, the form tmux gives its window ids; the other fields keep their
// defaults, so two windows differ only where a test makes them differ.
varlith::core::mux::WindowInfo window_info(std::int64_t index, std::string name, bool active, std::uint32_t width = 80) {
  varlith::core::mux::WindowInfo w;
  w.index = index;
  w.id = "@" + std::to_string(index);
  w.name = std::move(name);
  w.active = active;
  w.width = width;
  return w;
}

TEST_F(Bare, AgentRowsChangeOnlyWhenSomeFieldDiffers) {
  auto notes = count_notes(t.app, *e);
  const SavedTarget studio = RemoteTarget{"studio", "Studio"};
  auto row = [](std::string id, std::string title) {
    varlith::core::agents::AgentPane p;
    p.id = std::move(id), p.session = "s1", p.title = std::move(title), p.agent = "claude";
    return p;
  };
  std::vector<events::GraphInput> inputs;
  auto graphs = desk_test::on_event<events::GraphInput>(t.app, e->read(t.app).model,
                                                        [&](const events::GraphInput& g) { inputs.push_back(g); });
  with([&](Workspace& ws, Cx& cx) {
    // An open graph tab for this machine, so that a change of the agents elsewhere has a graph to
    // feed.
    add_side(ws, api::ItemKey{"graph", LocalTarget{}, std::string()});
    write_model(cx.app(), ws.model.machines, [&](model::Machines& m) {
      varlith::core::machines::Machine mm;
      // The name holds an escape character. Only that one character is dropped for the label, so
      // the printable rest of the sequence, [1m, is still expected in it.
      mm.slug = "studio", mm.name = "Stu\x1b[1mdio";
      m.account_machines = {mm};
      return false;
    });
  });
  struct Step {
    const char* what;
    std::vector<varlith::core::agents::AgentPane> rows;
    bool changed;
  };
  auto a = row("%3", "api"), b = row("%4", "web");
  auto asking = b;
  asking.prompt = varlith::core::agents::Prompt{"q1"};
  // Each step is compared with the state the one before it left, so their order matters. The first
  // is a change although it brings no rows: a machine known to have no agents is not the same as
  // one never asked.
  const Step steps[] = {
      {"an empty first answer creates the entry", {}, true},
      {"the same empty answer", {}, false},
      {"two rows", {a, b}, true},
      {"the same two rows", {a, b}, false},
      {"reordered", {b, a}, true},
      {"a prompt opened", {asking, a}, true},
      {"the same prompt", {asking, a}, false},
  };
  int last = notes->count;
  for (auto& step : steps) {
    bool changed = false;
    with([&](Workspace& ws, Cx& cx) { changed = apply_agent_rows(ws, studio, step.rows, cx); });
    // Redraw requests reach observers when the effects are flushed; counted earlier, a change
    // would look like none.
    t.app.flush_effects();
    EXPECT_EQ(changed, step.changed) << step.what;
    EXPECT_EQ(notes->count > last, step.changed) << step.what;
    last = notes->count;
  }
  EXPECT_TRUE(e->read(t.app).model.agent_rows.read(t.app).agent_rows.contains(studio));
  // The graph of this machine is given the other machine's agents only.
  ASSERT_FALSE(inputs.empty());
  ASSERT_EQ(inputs.back().agents.size(), 1u);
  EXPECT_EQ(inputs.back().agents[0].slug, "studio");
  // The last steps left two rows for that machine, one of them with a prompt, and the graph gets
  // both.
  EXPECT_EQ(inputs.back().agents[0].panes.size(), 2u);
  // Names lose their control characters.
  EXPECT_EQ(varlith::AgentLabels::lookup("studio"), "Stu[1mdio");
  EXPECT_EQ(varlith::AgentLabels::lookup("studio/%3"), "Studio · api");
}

TEST_F(Bare, RefreshAnswersAreStoredAndRedrawnOnlyWhenTheyDiffer) {
  auto notes = count_notes(t.app, *e);
  int avatars = 0;
  auto fetches = desk_test::on_event<events::WindowsChanged>(t.app, e->read(t.app).model, [&](auto&) { avatars++; });
  with([&](Workspace& ws, Cx& cx) {
    add_term(ws, {view(ws, cx, "bars")}, leaf(1), 1);
    add_side(ws, api::ItemKey{"settings"});
    ws.group.active = 0;
  });
  using Windows = std::vector<varlith::core::mux::WindowInfo>;
  struct Case {
    // Width is left out of the comparison, so resizing a window does not redraw the strip. A
    // failed read keeps the old list, while an empty list is a real answer and replaces it. An
    // answer for a tab no longer in front is dropped.
    const char* name;
    std::size_t active;
    varlith::core::Result<Windows> answer;
    bool stored;
  } cases[] = {
      {"first list", 0, Windows{window_info(0, "a", true)}, true},
      {"only the width changed", 0, Windows{window_info(0, "a", true, 120)}, false},
      {"a read that failed", 0, varlith::core::fail("HTTP 500"), false},
      {"another tab is active", 1, Windows{window_info(0, "b", true)}, false},
      {"an empty list", 0, Windows{}, true},
  };
  for (auto& c : cases) {
    int before = notes->count, avatars_before = avatars;
    Windows held;
    with([&](Workspace& ws, Cx& cx) {
      // The answer names its tab and view, here tab 0 and view 1. The active index is set before
      // it arrives, as if the person had changed tabs while the read was under way.
      ws.group.active = c.active;
      apply_view_windows(ws, 0, 1, c.answer, cx);
      held = ws.group.tabs[0].term()->views[0].windows;
    });
    t.run_until_idle();
    EXPECT_EQ(notes->count > before, c.stored) << c.name;
    // The event goes out exactly when the list is stored, so whatever depends on the window list
    // does no work for an unchanged answer.
    EXPECT_EQ(avatars > avatars_before, c.stored) << c.name;
    // The answer is opened only for stored cases, and those are successes; a failed one holds no
    // list to compare.
    if (c.stored) {
      EXPECT_TRUE(varlith::same_rows(held, *c.answer)) << c.name;
    }
  }
  with([&](Workspace& ws, Cx&) { EXPECT_EQ(ws.group.tabs[0].term()->views[0].windows.size(), 0u); });

  // The sidebar's sessions: stored once, then an equal list changes nothing.
  auto key = std::pair<SavedTarget, std::string>{LocalTarget{}, "bars"};
  for (int round = 0; round < 2; round++) {
    int before = notes->count;
    with([&](Workspace& ws, Cx& cx) { apply_session_windows(ws, key, Windows{window_info(0, "a", true)}, cx); });
    t.run_until_idle();
    // Round 0 stores the list and asks for a redraw; round 1 brings an equal one and must stay
    // quiet.
    EXPECT_EQ(notes->count > before, round == 0) << round;
  }
}

// This machine's sessions are read on every 3 s pass: only a list that
// differs is stored and builds the window again.
TEST_F(Bare, TheSameSessionsAgainBuildNothing) {
  using Sessions = std::vector<varlith::core::mux::SessionInfo>;
  // The second list differs from the first in one field, the number of attached clients, which is
  // enough to count as a change.
  Sessions one(1);
  one[0].name = "bars", one[0].windows = 2, one[0].created = 100;
  Sessions attached = one;
  attached[0].attached = 1;
  struct Case {
    const char* name;
    varlith::core::Result<Sessions> answer;
    bool built;
  } cases[] = {
      {"first list", one, true},
      {"the same list", one, false},
      {"a client attached", attached, true},
      {"the same again", attached, false},
      {"an empty list", Sessions{}, true},
  };
  // Lets the builds still due from the set-up run out, so they are not counted against the first
  // case.
  t.run_until_idle();
  for (auto& c : cases) {
    // Here the window's real builds are counted, not the requests for them, which also covers
    // redraws asked for through the model's records.
    const std::uint64_t builds = w->builds();
    with([&](Workspace& ws, Cx& cx) { apply_local_sessions(ws, c.answer, cx); });
    t.run_until_idle();
    EXPECT_EQ(w->builds() > builds, c.built) << c.name;
    EXPECT_EQ(e->read(t.app).model.sessions.read(t.app).local_sessions, *c.answer) << c.name;
  }
}

TEST_F(Bare, SessionStateKeepsTheVersionAndSortsTheAgents) {
  auto notes = count_notes(t.app, *e);
  with([&](Workspace& ws, Cx& cx) {
    add_term(ws, {view(ws, cx, "bars")}, leaf(1), 1);
    ws.group.active = 0;
    ws.group.tabs[0].term()->views[0].windows = {window_info(0, "a", true)};
  });
  auto agent = [](std::string id, std::int64_t pane) {
    varlith::core::agents::AgentPane p;
    p.id = std::move(id);
    p.pane = pane;
    p.session = "bars";
    return p;
  };
  SessionState state;
  state.version.version = "1.2.3";
  // Given in the order 3, 1 to show that the view sorts them.
  state.agents = {agent("%3", 3), agent("%1", 1)};
  state.active_pane = "%1";
  int before = notes->count;
  with([&](Workspace& ws, Cx& cx) {
    apply_session_state(ws, LocalTarget{}, 0, 1, std::nullopt, cx);
    // The missing state stands for a failed read. It must not create an empty record for the
    // machine, or the version would seem known.
    EXPECT_TRUE(poke(ws.model.machines).machines.empty());  // a failed read stores nothing
    apply_session_state(ws, LocalTarget{}, 0, 1, state, cx);
    auto& v = ws.group.tabs[0].term()->views[0];
    ASSERT_EQ(v.agents.size(), 2u);
    EXPECT_EQ(v.agents[0].id, "%1");
    EXPECT_EQ(v.windows.size(), 1u);  // no windows in the answer: kept
    EXPECT_EQ(poke(ws.model.machines).machines[LocalTarget{}].version, "1.2.3");
  });
  t.run_until_idle();
  // A new version and new agents arrive in one answer, and one redraw covers both.
  EXPECT_EQ(notes->count, before + 1);
  before = notes->count;
  with([&](Workspace& ws, Cx& cx) { apply_session_state(ws, LocalTarget{}, 0, 1, state, cx); });
  t.run_until_idle();
  EXPECT_EQ(notes->count, before);  // unchanged
  state.version.version = "1.2.4";
  state.agents[0].title = "renamed";
  with([&](Workspace& ws, Cx& cx) {
    // The version belongs to the machine and not to the view, so it is stored even when the view
    // that asked has gone.
    apply_session_state(ws, LocalTarget{}, 0, 99, state, cx);  // the view is gone
    EXPECT_EQ(poke(ws.model.machines).machines[LocalTarget{}].version, "1.2.4");
    apply_session_state(ws, LocalTarget{}, 0, 1, state, cx);  // a nested field differs
    // The renamed agent is the first of the answer but has pane 3, so after sorting it stands at
    // index 1.
    EXPECT_EQ(ws.group.tabs[0].term()->views[0].agents[1].title, "renamed");
  });
  t.run_until_idle();
  EXPECT_EQ(notes->count, before + 1);
}

TEST_F(Bare, MachineHealthKeepsPtysOnlyWhileTheAgentCountsThem) {
  auto notes = count_notes(t.app, *e);
  // A count makes a record with 10 ptys at most and that many used; without one the health stays
  // empty, as from an agent that does not count them.
  auto health = [](std::optional<std::uint32_t> used) {
    MachineHealth h;
    h.version.version = "1.0.0";
    if (used) {
      varlith::core::ptys::Ptys p;
      p.max = 10;
      p.used = *used;
      h.health = varlith::core::ptys::Health{p};
    }
    return h;
  };
  struct Case {
    // A failed read says nothing about the ptys, so the last record stays. A good answer without a
    // count does say something: the record is removed. That removal is not expected to redraw.
    const char* name;
    varlith::core::Result<MachineHealth> answer;
    bool kept, redrawn;
  } cases[] = {
      {"first record", health(3), true, true},
      {"the same record", health(3), true, false},
      {"a failed read", varlith::core::fail("HTTP 500"), true, false},
      {"another count", health(4), true, true},
      {"ptys level 0", health(std::nullopt), false, false},
  };
  for (auto& c : cases) {
    int before = notes->count;
    with([&](Workspace& ws, Cx& cx) {
      apply_machine_health(ws, LocalTarget{}, c.answer, cx);
      EXPECT_EQ(poke(ws.model.ptys).machine_ptys.contains(LocalTarget{}), c.kept) << c.name;
    });
    t.run_until_idle();
    EXPECT_EQ(notes->count > before, c.redrawn) << c.name;
  }
}

TEST_F(Bare, UnfoldedWindowsForgetSessionsThatAreNoLongerKnown) {
  RemoteTarget box{"box", "Box"}, gone{"gone", "Gone"};
  with([&](Workspace& ws, Cx& cx) {
    poke(ws.model.sessions).local_sessions = {varlith::core::mux::SessionInfo{}};
    poke(ws.model.sessions).local_sessions[0].name = "bars";
    varlith::core::machines::Machine m;
    m.slug = "box";
    m.name = "Box";
    m.sessions.push_back({});
    m.sessions[0].name = "main";
    poke(ws.model.machines).account_machines = {m};
    // Five lists are held but two sessions are still known: bars here and main on box. The one
    // called main on the machine that is gone goes too, since a session is known by its machine
    // and its name together.
    for (auto& k : std::vector<std::pair<SavedTarget, std::string>>{
             {LocalTarget{}, "bars"}, {LocalTarget{}, "ended"}, {box, "main"}, {box, "old"}, {gone, "main"}})
      poke(ws.model.sessions).session_windows[k] = {};
    refresh_unfolded_windows(ws, false, cx);
    std::vector<std::pair<SavedTarget, std::string>> kept;
    for (auto& [k, v] : poke(ws.model.sessions).session_windows) kept.push_back(k);
    EXPECT_EQ(kept, (std::vector<std::pair<SavedTarget, std::string>>{{LocalTarget{}, "bars"}, {box, "main"}}));
  });
}

TEST_F(Bare, CommandResultsLogTheirFailureThenReadThePanesAgain) {
  struct Record {
    varlith::Level level;
    std::string target, text;
    bool operator==(const Record&) const = default;
  };
  std::vector<Record> records;
  // The tap is global and writes into a vector of this test, so it has to be taken off again
  // before the test returns.
  varlith::set_log_tap([&](varlith::Level l, std::string_view target, std::string_view text) {
    records.push_back({l, std::string(target), std::string(text)});
  });
  int reads = 0, polls = 0;
  count_pane_reads(reads, polls);
  using Apply = void (*)(Workspace&, varlith::core::Result<void>, Cx&);
  using L = varlith::Level;
  // The table fixes for each command its log level, the words before the error, and whether the
  // layouts are polled as well; only the first asks for that.
  struct Case {
    Apply apply;
    L level;
    std::string text;
    int polls;
  } cases[] = {
      {apply_tmux_result, L::Info, "tmux: can't find pane", 1},
      {apply_close_window_result, L::Info, "close window: can't find pane", 0},
      {apply_pending_goto_result, L::Warn, "goto-window failed: can't find pane", 0},
      {apply_action_result, L::Warn, "action failed: can't find pane", 0},
      {apply_select_pane_result, L::Info, "previous pane: can't find pane", 0},
  };
  for (auto& c : cases) {
    // The same function is run for failure and for success. Just the log line depends on the
    // answer: the panes are read again either way, as a command that failed may still have met a
    // changed session.
    for (bool failed : {true, false}) {
      records.clear();
      reads = polls = 0;
      with([&](Workspace& ws, Cx& cx) {
        c.apply(ws, failed ? varlith::core::Result<void>(varlith::core::fail("can't find pane")) : varlith::core::Result<void>{},
                cx);
      });
      std::vector<Record> want;
      if (failed) want.push_back({c.level, "varlith_terminal::workspace", c.text});
      EXPECT_EQ(records, want) << c.text << " " << failed;
      EXPECT_EQ(reads, 1) << c.text;  // whatever the answer
      EXPECT_EQ(polls, c.polls) << c.text;
    }
  }
  varlith::set_log_tap({});
}

// The workspace answers its own UI mode event: a view of this machine
// whose agent is not ready yet is shown unzoomed again.
TEST_F(Bare, ItsOwnUiModeEventReachesItsViews) {
  with([&](Workspace& ws, Cx& cx) {
    // Subscribes the workspace to the events of its own model, which a bare workspace does not do
    // by itself.
    follow_own_events(ws, cx);
    add_term(ws, {view(ws, cx, "bars")}, leaf(1), 1);
    ws.group.active = 0;
    // Starts zoomed, so that the false at the end can only come from the event's handler.
    ws.group.tabs[0].term()->views[0].zoomed = true;
  });
  // Sent in an update of its own. The handler updates the workspace in turn, so it runs once this
  // update is over, in the idle run below.
  with([&](Workspace& ws, Cx& cx) { emit_event(ws.model, cx.app(), events::ApplyUiMode{}); });
  t.run_until_idle();
  EXPECT_FALSE(e->read(t.app).group.tabs[0].term()->views[0].zoomed);
}

TEST_F(Bare, SoonReadsWaitTheirDelayAndDieWithTheWorkspace) {
  int reads = 0, polls = 0;
  count_pane_reads(reads, polls);
  with([&](Workspace& ws, Cx& cx) {
    // Two delays start together, 120 ms for the panes and 150 ms for the UI mode. Nothing may
    // happen at 119; the first read comes at 120; at 150 come the second read and the only poll.
    refresh_panes_soon(ws, cx);
    reapply_ui_mode_soon(ws, cx);
  });
  t.exec.advance(std::chrono::milliseconds(119));
  EXPECT_EQ(reads, 0);
  t.exec.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(reads, 1);  // the panes' re-read runs the UI mode's hook
  EXPECT_EQ(polls, 0);
  t.exec.advance(std::chrono::milliseconds(30));
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(polls, 1);
  with([&](Workspace& ws, Cx& cx) { refresh_panes_soon(ws, cx); });
  // The timer belongs to the workspace and ends with it. Without that, the read would run 120 ms
  // later on a workspace that no longer exists.
  e.reset();
  t.exec.advance(std::chrono::milliseconds(500));
  EXPECT_EQ(reads, 2);
}

TEST_F(Bare, TheSignatureNoteRedrawsOnlyOnAChange) {
  auto notes = count_notes(t.app, *e);
  struct Case {
    std::optional<std::string> failure;
    bool redrawn;
  } cases[] = {{"bad signature", true}, {"bad signature", false}, {std::nullopt, true}, {std::nullopt, false}};
  // The order makes each case a step from the one before: a note appears, is repeated, is cleared,
  // and is cleared again. The first and third change something.
  for (auto& c : cases) {
    int before = notes->count;
    with([&](Workspace& ws, Cx& cx) {
      apply_signature_check(ws, c.failure, cx);
      EXPECT_EQ(ws.machine.kelm_signature_note, c.failure);
    });
    t.run_until_idle();
    EXPECT_EQ(notes->count > before, c.redrawn) << c.failure.value_or("none");
  }
}

// The email takes the place of the subject as soon as there is one. Signed out there is no label
// at all, which is not the same as an empty one.
TEST(Account, LabelIsTheEmailElseTheSubject) {
  varlith::core::Auth a;
  a.subject = "user-1";
  EXPECT_EQ(account_label(a), "user-1");
  a.email = "ann@example.com";
  EXPECT_EQ(account_label(a), "ann@example.com");
  EXPECT_EQ(account_label(std::nullopt), std::nullopt);
}

// ---- desk-workspace against a real share

using desk_test::RecordingProxy;

class RealShare : public desk_test::DeskShare {
 protected:
  std::unique_ptr<RecordingProxy> proxy;

  // The share has to be running before the proxy can be put in front of it; the desktop is started
  // by each test, which may first change the files it reads.
  void SetUp() override {
    start_share("bars");
    proxy = desk_test::proxy_in_front(*this);
  }

  // Taken down from the outside in: the desktop stops asking before the proxy goes, and the proxy
  // goes before the share it forwards to.
  void TearDown() override {
    desk.reset();
    proxy.reset();
    stop_share();
  }

  template <class F>
  bool until(F done) {
    return desk_until(done);
  }

  // The terminal view's record (desk-workspace's term), or null.
  nlohmann::json term(int view) {
    // The driver can answer with several lines, so the one with the terminal's record is picked
    // out; a null means the view has none.
    for (auto& l : send("term " + std::to_string(view)))
      if (l.contains("term")) return l["term"];
    return nlohmann::json();
  }

  // Asks tmux itself, so the count does not rest on what the desktop believes. The tmux program is
  // the one of the runtime named in agent.json. Every socket below the directory is asked for the
  // session named exactly bars, and each pane prints one line, so the line breaks are the count.
  std::size_t panes_of_bars() {
    auto rec = agent_json();
    auto tm = home / "runtime" / rec.value("runtime", "") / "bin" / "tmux";
    std::size_t n = 0;
    for (auto& e : fs::recursive_directory_iterator(tmux))
      if (e.is_socket()) {
        auto r = run({tm.string(), "-S", e.path().string(), "list-panes", "-t", "=bars:"});
        for (char c : r.out) n += c == '\n';
      }
    return n;
  }
};

TEST_F(RealShare, StartSplitRightAndViewSplits) {
  start_desk();
  send("settle");
  auto s = state();
  EXPECT_EQ(s["tabs_restored"], true);
  EXPECT_EQ(s["local_agent"], "ready");
  ASSERT_EQ(s["tabs"].size(), 1u) << s.dump();
  auto views = s["tabs"][0]["views"];
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0]["machine"], "local");
  EXPECT_EQ(views[0]["session"], "bars");
  EXPECT_EQ(views[0]["client"], "dbars0000001");

  // Forgets the requests of the start, so the first two seen below are the action and the read of
  // the windows that follows it.
  proxy->clear();
  send("call send_mux_command split-right");
  send("settle");
  auto seen = proxy->seen();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/action");
  // The action names the view's client besides the session, as several views may show the same
  // session and each has its own window in front.
  EXPECT_EQ(seen[0].body, R"({"session":"bars","action":"split-right","client":"dbars0000001"})");
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].target, "/api/windows?session=bars&client=dbars0000001");
  EXPECT_EQ(panes_of_bars(), 2u);

  // Unlike the command before, which split a pane inside tmux, this splits the tab: each view is a
  // further client of bars, and the three share the width equally.
  send("call split_view right");
  send("call split_view right");
  s = state();
  auto tab = s["tabs"][0];
  ASSERT_EQ(tab["views"].size(), 3u);
  EXPECT_EQ(tab["views"][1]["client"], "dbars00000010");
  EXPECT_EQ(tab["views"][2]["client"], "dbars00000011");
  for (auto& r : tab["layout"]["ratios"]) EXPECT_NEAR(r.get<double>(), 1.0 / 3, 1e-6);
  EXPECT_EQ(tab["focused"], 3);
  send("quit");
}

TEST_F(RealShare, RestoresPrunedSplitAndWritesItBack) {
  // Written before the start, which reads it. The middle session does not exist, so its quarter is
  // taken out and the others are divided by 0.75, giving one third and two thirds.
  std::ofstream(home / "desktop" / "tabs.json") << R"({"tabs":[{"kind":"term","root":{"split":{"row":true,"sizes":[0.25,0.25,0.5],"kids":[
    {"leaf":{"target":"local","session":"bars"}},
    {"leaf":{"target":"local","session":"gone"}},
    {"leaf":{"target":"local","session":"bars","focused":true}}]}}}],"active":0})";
  start_desk();
  send("settle");
  auto s = state();
  ASSERT_EQ(s["tabs"].size(), 1u) << s.dump();
  auto tab = s["tabs"][0];
  ASSERT_EQ(tab["views"].size(), 2u);
  EXPECT_NEAR(tab["layout"]["ratios"][0].get<double>(), 1.0 / 3, 1e-6);
  EXPECT_NEAR(tab["layout"]["ratios"][1].get<double>(), 2.0 / 3, 1e-6);
  EXPECT_EQ(tab["focused"], tab["views"][1]["id"]);
  send("quit");
  // Waits for the process to end, so the file read next is the last one it wrote.
  EXPECT_EQ(desk->wait(), 0);
  std::ifstream in(home / "desktop" / "tabs.json");
  auto j = nlohmann::json::parse(in, nullptr, false);
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j["active"], 0);
  auto split = j["tabs"][0]["root"]["split"];
  EXPECT_EQ(split["row"], true);
  EXPECT_NEAR(split["sizes"][0].get<double>(), 1.0 / 3, 1e-6);
  EXPECT_NEAR(split["sizes"][1].get<double>(), 2.0 / 3, 1e-6);
  // The kid of the missing session is not written back, so the focused leaf has moved from place 2
  // to 1.
  EXPECT_EQ(split["kids"][1]["leaf"]["focused"], true);
  // Only the owner may read or write the file, checked on the file as the program replaced it and
  // not as the test created it.
  EXPECT_EQ(fs::status(home / "desktop" / "tabs.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(RealShare, TheClockSpacesTheReads) {
  start_desk();
  send("settle");
  proxy->clear();
  // Time stands still unless the test moves it, so the limits can be checked to the millisecond.
  // At 2000 ms the version seen is written to the settings, a purely local step; the first
  // requests come at 3000 ms.
  send("advance 1999");
  EXPECT_TRUE(proxy->seen().empty());
  send("advance 1");
  {
    std::ifstream in(home / "desktop" / "settings.json");
    auto j = nlohmann::json::parse(in, nullptr, false);
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(j["lastSeenVersion"], "0.2.0");
  }
  send("advance 999");
  EXPECT_TRUE(proxy->seen().empty());  // nothing before the first pass at 3000 ms
  // Moves on by one pass and forgets the requests before it, so the counts after it belong to this
  // pass alone. The number only tells the reader which pass it is.
  auto pass = [&](int) {
    proxy->clear();
    send("advance 3000");
  };
  // Every tally of the sessions' graphs is followed by a read of the graph
  // of the session a view shows.
  auto graph_reads = [&] {
    // Counting the plain path finds the requests with a session too, so those are subtracted to
    // leave the tallies.
    std::size_t shown = proxy->count("/api/graph?session=");
    return std::pair{proxy->count("/api/graph") - shown, shown};
  };
  send("advance 1");  // pass 1
  EXPECT_EQ(proxy->count("/api/usage"), 1u);
  EXPECT_EQ(proxy->count("/api/metrics"), 1u);
  EXPECT_EQ(proxy->count("/api/sessions"), 1u);
  EXPECT_EQ(graph_reads(), (std::pair<std::size_t, std::size_t>{0, 0}));
  pass(2);
  EXPECT_EQ(graph_reads(), (std::pair<std::size_t, std::size_t>{1, 1}));
  // This agent has no usage figures: until a read brings some, every pass asks.
  EXPECT_EQ(proxy->count("/api/usage"), 1u);
  EXPECT_EQ(proxy->count("/api/metrics"), 0u);
  EXPECT_EQ(proxy->count("/api/sessions"), 1u);
  // Sessions are read on every pass, graphs on the even ones, metrics on passes 1, 11 and 21.
  for (int n = 3; n <= 11; n++) {
    pass(n);
    EXPECT_EQ(proxy->count("/api/sessions"), 1u) << n;
    std::size_t even = n % 2 == 0 ? 1u : 0u;
    EXPECT_EQ(graph_reads(), (std::pair<std::size_t, std::size_t>{even, even})) << n;
  }
  EXPECT_EQ(proxy->count("/api/metrics"), 1u);  // pass 11
  EXPECT_EQ(proxy->count("/api/usage"), 1u);
  // An inactive window sends nothing, but its passes go on counting: 12 to 14 run silently, and so
  // the next metrics read falls on 21 and not later.
  send("activate off");
  proxy->clear();
  send("advance 9000");  // passes 12 to 14
  EXPECT_TRUE(proxy->seen().empty());
  send("activate on");
  pass(15);
  EXPECT_EQ(proxy->count("/api/sessions"), 1u);
  for (int n = 16; n <= 21; n++) pass(n);
  EXPECT_EQ(proxy->count("/api/usage"), 1u);  // pass 21
  EXPECT_EQ(proxy->count("/api/metrics"), 1u);
  send("quit");
}

TEST_F(RealShare, PlacementWriteAndCloseWhileAnActionIsHeld) {
  start_desk();
  send("settle");
  auto window_json = home / "desktop" / "window.json";
  // Three moves at 0, 200 and 400 ms lead to one write at 500 ms. Later moves do not put the write
  // off; they only change what it will contain, which is why the file holds the third position.
  send("move 10 20 900 700");
  send("advance 200");
  send("move 11 21 901 701");
  send("advance 200");
  send("move 12 22 902 702");
  send("advance 99");
  EXPECT_FALSE(fs::exists(window_json));
  send("advance 1");  // 500 ms after the first move
  std::ifstream in(window_json);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text,
            "{\n  \"display\": null,\n  \"maximized\": false,\n  \"x\": 12.0,\n  \"y\": 22.0,\n  \"w\": 902.0,\n"
            "  \"h\": 702.0\n}");

  // Maximized, the window keeps the bounds it is restored to; restored, it
  // is written as it then stands.
  auto written = [&] {
    std::ifstream again(window_json);
    return nlohmann::json::parse(again, nullptr, false);
  };
  send("maximize on");
  // The size of the full screen must not replace the normal bounds, or the window could not go
  // back to them after a restart.
  send("move 0 0 1920 1080");
  send("advance 500");
  auto max = written();
  EXPECT_EQ(max["maximized"], true) << max.dump();
  EXPECT_EQ(max["x"], 12.0);
  EXPECT_EQ(max["w"], 902.0);
  EXPECT_EQ(max["h"], 702.0);
  send("maximize off");
  send("move 30 40 1000 720");
  send("advance 500");
  auto restored = written();
  EXPECT_EQ(restored["maximized"], false) << restored.dump();
  EXPECT_EQ(restored["x"], 30.0);
  EXPECT_EQ(restored["w"], 1000.0);

  // Holds the answers back, so the window can be closed while its command is still under way.
  proxy->hold(true);
  proxy->clear();
  send("call send_mux_command split-right");
  // Waits until the request has reached the proxy; otherwise the window could close before it was
  // sent, and the test would check nothing.
  ASSERT_TRUE(desk_until([&] { return proxy->count("/api/action") == 1; })) << proxy->count("/api/action");
  send("close");
  proxy->hold(false);
  // Real time, not the driver's clock: a late request needs a moment to arrive before its absence
  // can be checked.
  send("wait 500");
  send("settle");
  auto seen = proxy->seen();
  ASSERT_FALSE(seen.empty());
  // The answer would normally be followed by a read of the panes. With the window closed there is
  // no workspace left to do that, so the action remains the last request.
  EXPECT_EQ(seen.back().target, "/api/action");  // nothing after it
  send("quit");
  EXPECT_EQ(desk->wait(), 0);
}

// A preview that failed cannot tell whether an agent runs in the pane: the
// pane is closed only once the person says so.
TEST_F(RealShare, AFailedClosePreviewAsksBeforeClosingThePane) {
  start_desk();
  send("settle");
  // Gives the session a second pane, so that closing one leaves the session running and the count
  // can go from 2 to 1.
  send("call send_mux_command split-right");
  send("settle");
  ASSERT_EQ(panes_of_bars(), 2u);
  auto asked = [&] {
    auto lines = send("dump");
    if (lines.empty()) return false;
    for (auto& e : lines[0]["elements"])
      if (e.contains("text") && e["text"] == "Close this pane?") return true;
    return false;
  };
  // Splits and other actions go to the same path, so the body decides what counts as a request to
  // close.
  auto close_posts = [&] {
    std::size_t n = 0;
    for (auto& s : proxy->seen()) n += s.target == "/api/action" && s.body.find("close-pane") != std::string::npos;
    return n;
  };
  // From here on the question what a close would end is refused, while the close itself still gets
  // through.
  proxy->refuse("/api/close?");
  proxy->clear();
  send("action workspace::ClosePane");
  send("settle");
  EXPECT_EQ(proxy->count("/api/close?session=bars"), 1u);
  EXPECT_TRUE(asked());
  // Nothing may be sent while the card is up: the refused preview leads to the question and not to
  // the close.
  EXPECT_EQ(close_posts(), 0u);
  send("answer 1");  // Cancel
  send("settle");
  EXPECT_FALSE(asked());
  EXPECT_EQ(close_posts(), 0u);
  EXPECT_EQ(panes_of_bars(), 2u);

  // The second round shows that cancelling left nothing behind: the same action asks again, and
  // now the answer lets the close through.
  send("action workspace::ClosePane");
  send("settle");
  ASSERT_TRUE(asked());
  send("answer 0");  // Close
  send("settle");
  std::vector<RecordingProxy::Seen> posts;
  for (auto& s : proxy->seen())
    if (s.target == "/api/action") posts.push_back(s);
  // All actions since the proxy was cleared are looked at, the cancelled round included, so
  // exactly one request stands for exactly one yes.
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, R"({"session":"bars","action":"close-pane","client":"dbars0000001"})");
  // tmux ends the pane in its own time after the request was answered, so the count is repeated
  // for up to ten seconds.
  desk_test::eventually([&] { return panes_of_bars() == 1; }, 10s, 100ms);
  EXPECT_EQ(panes_of_bars(), 1u);
  send("quit");
}

}  // namespace

TEST_F(RealShare, LocalShellsSplitInTheirFolderCloseAndExit) {
  start_desk();
  send("settle");
  // Up to 300 tries with 100 ms between them, so about 30 seconds. A null at the end lets the
  // caller's assertion fail with its own text.
  auto wait_term = [&](int view, auto done) {
    for (int i = 0; i < 300; i++) {
      auto t = term(view);
      if (t.is_object() && done(t)) return t;
      send("wait 100");
    }
    return nlohmann::json();
  };
  auto has_line = [](const nlohmann::json& t, const std::string& text) {
    for (auto& l : t["lines"])
      if (l.get<std::string>().find(text) != std::string::npos) return true;
    return false;
  };
  send("call new_shell");
  auto s = state();
  ASSERT_EQ(s["tabs"].size(), 2u) << s.dump();
  auto shell_view = s["tabs"][1]["views"][0];
  EXPECT_EQ(shell_view["shell"], true);
  const int first = shell_view["id"].get<int>();
  auto t = wait_term(first, [](auto& j) { return j["status"] == "Live"; });
  ASSERT_TRUE(t.is_object());
  send("type cd /tmp");
  send("key enter");
  // The word is typed in two quoted halves that the shell joins. The typed line therefore never
  // contains folder: in one piece, and finding it proves that the command ran.
  send("type printf 'fo''lder:%s\\n' \"$PWD\"");
  send("key enter");
  ASSERT_TRUE(wait_term(first, [&](auto& j) { return has_line(j, "folder:/tmp"); }).is_object());

  // A split starts in the focused shell's folder.
  send("call split_local_shell right");
  send("settle");
  s = state();
  ASSERT_EQ(s["tabs"][1]["views"].size(), 2u) << s.dump();
  const int second = s["tabs"][1]["views"][1]["id"].get<int>();
  EXPECT_EQ(s["tabs"][1]["focused"], second);
  ASSERT_TRUE(wait_term(second, [](auto& j) { return j["status"] == "Live"; }).is_object());
  send("type printf 'fo''lder:%s\\n' \"$PWD\"");
  send("key enter");
  ASSERT_TRUE(wait_term(second, [&](auto& j) { return has_line(j, "folder:/tmp"); }).is_object())
      << term(second).dump() << term(first).dump() << state().dump();

  // An idle shell closes at once; `exit` closes the last one and its tab.
  send("call confirm_close_local_pane " + std::to_string(second));
  EXPECT_TRUE(desk_until([&] { return state()["tabs"][1]["views"].size() == 1; })) << state().dump();
  send("type exit");
  send("key enter");
  EXPECT_TRUE(desk_until([&] { return state()["tabs"].size() == 1; })) << state().dump();
  send("quit");
}

// Keys as a person presses them in a local shell: the find bar takes what is
// typed once it opens (the first time too), Ctrl+Shift+D splits the shell to
// the right, a Ctrl+click on a Markdown path opens it in a document tab, and
// Ctrl+, opens the settings page.
TEST_F(RealShare, LocalShellKeysFindSplitRightAndOpenPages) {
  start_desk();
  send("settle");
  // Gives the row of the first line that holds the text, or -1.
  auto line_with = [](const nlohmann::json& t, const std::string& text) {
    for (std::size_t i = 0; i < t["lines"].size(); i++)
      if (t["lines"][i].get<std::string>().find(text) != std::string::npos) return int(i);
    return -1;
  };
  auto wait_line = [&](int view, const std::string& text) {
    for (int i = 0; i < 300; i++) {
      auto t = term(view);
      if (t.is_object() && line_with(t, text) >= 0) return t;
      send("wait 100");
    }
    return nlohmann::json();
  };
  send("call new_shell");
  const int shell = state()["tabs"][1]["views"][0]["id"].get<int>();
  send("type echo ready-''1");
  send("key enter");
  ASSERT_TRUE(wait_line(shell, "ready-1").is_object()) << term(shell).dump();

  send("key ctrl-shift-f");
  // These keys belong to the find bar. The query keeps the quotes because no shell has read it,
  // and that shows where the text went.
  send("type echo findbar-''typed");
  send("key enter");
  auto t = term(shell);
  ASSERT_TRUE(t["find"].is_object()) << t.dump();
  EXPECT_EQ(t["find"]["query"], "echo findbar-''typed");
  send("key escape");
  send("type echo after-''find");
  send("key enter");
  t = wait_line(shell, "after-find");
  ASSERT_TRUE(t.is_object()) << term(shell).dump();
  // Had even the typed command reached the shell, its line would hold the word findbar.
  EXPECT_EQ(line_with(t, "findbar"), -1) << "the find bar's keys reached the shell: " << t.dump();

  const std::string note = dir.string() + "/notes/plan.md";
  std::filesystem::create_directories(dir / "notes");
  std::ofstream(note) << "# Plan\n\nship it\n";
  // The path printed alone on its line (the typed command holds it too).
  send("type printf '%s\\n' " + note);
  send("key enter");
  // The line of the typed command starts with the prompt, so only the printed one starts with the
  // path.
  auto row_of = [&](const nlohmann::json& j) {
    for (std::size_t i = 0; i < j["lines"].size(); i++)
      if (j["lines"][i].get<std::string>().starts_with(note)) return int(i);
    return -1;
  };
  // The condition itself reads the terminal again into t, so the position below is worked out from
  // the screen on which the row was found.
  for (int i = 0; i < 300 && row_of(t = term(shell)) < 0; i++) send("wait 100");
  const int row = row_of(t);
  ASSERT_GE(row, 0) << t.dump();
  // Two and a half cells from the left and half a cell down is the middle of the third character,
  // well inside the path and away from the borders of the cell.
  const float x = t["origin"][0].get<float>() + 2.5f * t["cell"][0].get<float>();
  const float y = t["origin"][1].get<float>() + (float(row) + 0.5f) * t["cell"][1].get<float>();
  const std::string at = std::to_string(x) + " " + std::to_string(y);
  send("mods ctrl");
  // The pointer is moved there with the key held before the press, as a hand would do it.
  send("move " + at + " ctrl");
  send("press " + at + " ctrl");
  send("release " + at + " ctrl");
  nlohmann::json s;
  desk_until([&] { return (s = state())["opened_file"].is_object(); });
  ASSERT_TRUE(s["opened_file"].is_object()) << s.dump();
  EXPECT_EQ(s["opened_file"]["path"], note);
  // The file's text is 6 + 1 + 1 + 7 + 1 = 16 bytes, line breaks included.
  EXPECT_EQ(s["opened_file"]["bytes"], 16);
  ASSERT_EQ(s["tabs"].size(), 3u) << s.dump();
  // A Markdown file shows in this machine's documents tab.
  EXPECT_EQ(s["tabs"][2]["kind"], "docs");
  EXPECT_EQ(s["active"], 2);
  bool shown = false;
  for (auto& l : send("docs"))
    if (l.contains("docs")) shown = l["docs"]["panes"]["1"]["doc"] == "file:" + note;
  EXPECT_TRUE(shown) << "the file's text shows in the documents tab's pane";
  send("mods none");

  send("key ctrl-,");
  s = state();
  ASSERT_EQ(s["tabs"].size(), 4u) << s.dump();
  EXPECT_EQ(s["tabs"][3]["kind"], "settings");
  bool page = false;
  send("settle");
  for (auto& l : send("dump"))
    if (l.contains("elements"))
      for (auto& e : l["elements"]) page = page || e.value("id", "") == "settings-title";
  EXPECT_TRUE(page) << "the settings page is drawn in its tab";

  // The settings tab is in front after the last key, and the split acts on the active tab, so the
  // shell's tab is brought forward first.
  send("call activate_tab_at 1");
  send("key ctrl-shift-d");
  s = state();
  ASSERT_EQ(s["tabs"][1]["views"].size(), 2u) << s.dump();
  EXPECT_EQ(s["tabs"][1]["views"][1]["shell"], true);
  send("quit");
}

TEST_F(RealShare, SessionViewShowsThePaneAndOpensAgainAfterItsSessionEnds) {
  // The terminal stream is a WebSocket, which the recording proxy does not
  // carry: this test talks to the agent itself.
  auto rec = agent_json();
  // The desktop finds the agent through the port in this file, so it is changed before the start
  // to lead past the proxy.
  rec["port"] = proxy->upstream();
  std::ofstream(home / "agent.json") << rec.dump(2);
  start_desk();
  send("settle");
  auto term = [&] {
    for (auto& l : send("term 1"))
      if (l.contains("term")) return l["term"];
    return nlohmann::json();
  };
  // A captured line and a row of the grid can differ in trailing blanks only, so these are cut off
  // on the side of tmux.
  auto trimmed_lines = [](std::string text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
      while (!l.empty() && l.back() == ' ') l.pop_back();
      out.push_back(l);
    }
    return out;
  };
  // The view's screen is the pane's screen, row for row (the status line below it).
  tmux_out({"send-keys", "-t", "=bars:", "printf 'view%sshows\\n' -", "Enter"});
  nlohmann::json t;
  std::vector<std::string> pane;
  bool same = false;
  for (int i = 0; i < 300 && !same; i++) {
    send("wait 100");
    t = term();
    pane = trimmed_lines(tmux_out({"capture-pane", "-p", "-t", "=bars__dbars0000001:"}));
    // Screen and capture are taken one after the other and can fall on either side of a change, so
    // the whole comparison is repeated until both agree.
    if (!t.is_object() || t["status"] != "Live" || t["lines"].size() < pane.size()) continue;
    same = !pane.empty();
    for (std::size_t r = 0; r < pane.size() && same; r++) same = t["lines"][r] == pane[r];
    same = same && std::any_of(pane.begin(), pane.end(), [](auto& l) { return l == "view-shows"; });
  }
  EXPECT_TRUE(same) << t.dump();

  // Ends only the view's own session; bars itself goes on, so there is something to open again.
  tmux_out({"kill-session", "-t", "=bars__dbars0000001"});
  for (int i = 0; i < 300; i++) {
    send("wait 100");
    t = term();
    if (t.is_object() && t["status"] == "Ended") break;
  }
  ASSERT_EQ(t["status"], "Ended") << t.dump();
  EXPECT_EQ(t["message"], "the session ended");
  send("call retry 1");
  for (int i = 0; i < 300; i++) {
    send("wait 100");
    t = term();
    if (t.is_object() && t["status"] == "Live") break;
  }
  EXPECT_EQ(t["status"], "Live") << t.dump();
  send("quit");
}

// When kelm sets a session up again (after tmux was restored, say), a view
// that showed it opens it again by itself; a view that ended while its
// session stayed is left to its "Open again".
TEST_F(RealShare, AViewOpensItsSessionAgainOnceItIsMadeAgain) {
  auto rec = agent_json();
  rec["port"] = proxy->upstream();
  std::ofstream(home / "agent.json") << rec.dump(2);
  start_desk();
  send("settle");
  // An empty text stands for a view without a record, so the comparisons below are simply false
  // until there is one.
  auto status = [&] { return term(1).value("status", ""); };
  ASSERT_TRUE(until([&] { return status() == "Live"; })) << term(1).dump();
  // A session made now shows in the window's list once this machine's
  // sessions were read with the view live.
  tmux_out({"new-session", "-d", "-s", "marker"});
  auto listed = [&](const std::string& name) {
    auto l = state()["local_sessions"];
    return std::find(l.begin(), l.end(), name) != l.end();
  };
  // The 3 s pass reads them: the window's clock is moved on for it.
  auto passes_until = [&](auto done) {
    // Two clocks are involved: the driver's is moved by a pass to send the read, then up to a
    // second of real time lets the answer come in. The condition is tested between the waits, so
    // it returns as soon as it holds.
    for (int i = 0; i < 60 && !done(); i++) {
      send("advance 3000");
      for (int k = 0; k < 10 && !done(); k++) send("wait 100");
    }
    return done();
  };
  // The desktop must have seen the first bars before it is ended; otherwise it could not tell the
  // later one from it.
  ASSERT_TRUE(passes_until([&] { return listed("marker"); })) << state().dump();

  auto made = [&] { return std::stoll(tmux_out({"display-message", "-p", "-t", "=bars:", "#{session_created}"})); };
  const long long first = made();
  // The view's session and bars are both ended, so nothing keeps the old session alive under its
  // name.
  tmux_out({"kill-session", "-t", "=bars__dbars0000001"});
  tmux_out({"kill-session", "-t", "=bars"});
  ASSERT_TRUE(until([&] { return status() == "Ended"; })) << term(1).dump();
  // tmux counts a session's birth in seconds: the new one is made in a later one.
  while (std::time(nullptr) <= first) send("wait 100");
  tmux_out({"new-session", "-d", "-s", "bars"});
  ASSERT_NE(made(), first);
  EXPECT_TRUE(passes_until([&] { return status() == "Live"; })) << term(1).dump();
  send("quit");
}

namespace {

// The texts the window draws, for the prompts and the tab strip.
bool drawn_text(const std::vector<nlohmann::json>& dump, const std::string& text) {
  // Looks only at the first line of the dump, and counts an element with exactly this text that
  // carries no mark about its visibility.
  if (dump.empty()) return false;
  for (auto& e : dump[0]["elements"])
    if (e.contains("text") && e["text"] == text && !e.contains("visible")) return true;
  return false;
}

}  // namespace

TEST_F(RealShare, LocalShellAsksBeforeClosingWhileAProgramRunsAndRestartsAfterAFailedExit) {
  start_desk();
  send("settle");
  send("key ctrl-alt-shift-n");  // workspace::NewShell, from the session's terminal
  auto s = state();
  ASSERT_EQ(s["tabs"].size(), 2u) << s.dump();
  EXPECT_EQ(s["active"], 1);
  const int shell = s["tabs"][1]["views"][0]["id"].get<int>();
  ASSERT_TRUE(until([&] { return term(shell)["status"] == "Live"; }));
  EXPECT_TRUE(until([&] { return drawn_text(send("dump"), ">_ sh"); }));

  // Runs in the background, so the shell still takes the next line while it has a program to ask
  // about.
  send("type sleep 300 &");
  send("key enter");
  send("type printf 'st''arted\\n'");
  send("key enter");
  // Typed ahead of the shell, the line can start with the prompt the shell
  // printed late ("# started"); the typed command itself never ends so.
  ASSERT_TRUE(until([&] {
    auto t = term(shell);
    for (auto& l : t["lines"])
      if (l.get<std::string>().ends_with("started")) return true;
    return false;
  }));
  send("action workspace::ClosePane");
  ASSERT_TRUE(until([&] { return drawn_text(send("dump"), "Close this shell?"); }));
  EXPECT_TRUE(drawn_text(send("dump"), "Still running in it: sleep"));
  send("answer 1");  // Cancel
  EXPECT_TRUE(until([&] { return !drawn_text(send("dump"), "Close this shell?"); }));
  ASSERT_EQ(state()["tabs"].size(), 2u);

  // A program's title names the tab.
  send("type printf '\\033]0;busy\\007'");
  send("key enter");
  EXPECT_TRUE(until([&] { return drawn_text(send("dump"), ">_ busy"); }));

  // An exit other than 0 keeps the tab, with the reason and a button to start again, so that a
  // failure is not lost with its window. The plain exit at the end closes the tab.
  send("type exit 3");
  send("key enter");
  ASSERT_TRUE(until([&] { return term(shell)["status"] == "Ended"; })) << term(shell).dump();
  EXPECT_EQ(term(shell)["message"], "the shell exited (3)");
  EXPECT_TRUE(until([&] { return drawn_text(send("dump"), "Start again"); }));
  EXPECT_EQ(state()["tabs"].size(), 2u);
  // The view is used again: the same id becomes live, and no second tab appears.
  send("click retry");
  ASSERT_TRUE(until([&] { return term(shell)["status"] == "Live"; })) << term(shell).dump();
  send("type exit");
  send("key enter");
  EXPECT_TRUE(until([&] { return state()["tabs"].size() == 1u; }));
  send("quit");
}

TEST_F(RealShare, SessionViewPanesFollowTmuxAndABellMarksAnInactiveTab) {
  // The terminal stream is a WebSocket, which the recording proxy does not carry.
  auto rec = agent_json();
  rec["port"] = proxy->upstream();
  std::ofstream(home / "agent.json") << rec.dump(2);
  // A global LC_ALL without UTF-8 decides tmux's locale: the first view that
  // connects gives new panes the desktop's own.
  tmux_out({"set-environment", "-g", "LC_ALL", "C"});
  start_desk();
  send("settle");
  auto term = [&] {
    for (auto& l : send("term 1"))
      if (l.contains("term")) return l["term"];
    return nlohmann::json();
  };
  // tmux's panes as the view's list prints them.
  auto tmux_panes = [&] {
    nlohmann::json out = nlohmann::json::array();
    std::istringstream in(tmux_out({"list-panes", "-t", "=bars__dbars0000001:", "-F",
                                    "#{pane_id} #{pane_left} #{pane_top} #{pane_width} #{pane_height} #{pane_active}"}));
    // Six fields to a pane; the loop ends when a full set can no longer be read.
    for (std::string id, l, t, w, h, a; in >> id >> l >> t >> w >> h >> a;)
      out.push_back({{"id", id}, {"left", std::stoi(l)}, {"top", std::stoi(t)}, {"width", std::stoi(w)},
                     {"height", std::stoi(h)}, {"active", a == "1"}});
    return out;
  };
  ASSERT_TRUE(until([&] { return term()["status"] == "Live"; })) << term().dump();
  EXPECT_TRUE(until([&] {
    // The value tmux holds is compared with what the desktop works out for its own locale, as that
    // differs from one machine to the next.
    return tmux_out({"show-environment", "-g", "LC_CTYPE"}) == "LC_CTYPE=" + desktop_utf8_locale() + "\n";
  })) << tmux_out({"show-environment", "-g"});
  // The variable has to be gone altogether, since LC_ALL overrides LC_CTYPE wherever it is set.
  EXPECT_EQ(tmux_out({"show-environment", "-g", "LC_ALL"}), "");

  send("call send_mux_command split-right");
  // tmux is asked afresh on each try. The number alone would not do: the two lists must agree in
  // position, size and active pane.
  ASSERT_TRUE(until([&] { return term()["panes"].size() == 2u && term()["panes"] == tmux_panes(); }))
      << term().dump() << tmux_panes().dump();
  EXPECT_EQ(term()["divider_drag"], true);
  auto left = [&] {
    for (auto& p : tmux_panes())
      if (p["left"] == 0) return p;
    return nlohmann::json();
  };
  // After a split to the right the new pane is the active one, so moving left is a visible change.
  EXPECT_EQ(left()["active"], false);
  send("action workspace::PaneLeft");
  EXPECT_TRUE(until([&] { return left()["active"] == true; }));
  // Taken once before the resize. The divider moves 4 columns to the left, which makes the left
  // pane 4 narrower.
  const int width = left()["width"].get<int>();
  send("action workspace::ResizeLeft");
  EXPECT_TRUE(until([&] { return left()["width"] == width - 4; })) << tmux_panes().dump();
  EXPECT_TRUE(until([&] { return term()["panes"] == tmux_panes(); })) << term().dump();

  // A bell in the session while a shell's tab is active marks the session's tab.
  send("call new_shell");
  // The bell marks tabs that are not in front, so the shell's tab must be the active one before
  // the session rings.
  ASSERT_EQ(state()["active"], 1);
  EXPECT_EQ(state()["tabs"][0]["views"][0]["bell"], false);
  tmux_out({"send-keys", "-t", "=bars:", "printf '\\007'", "Enter"});
  EXPECT_TRUE(until([&] { return state()["tabs"][0]["views"][0]["bell"] == true; })) << state().dump();
  // Only the tab whose session rang is marked, not the one in front.
  EXPECT_EQ(state()["tabs"][1]["views"][0]["bell"], false);

  // The ended session offers to open it again.
  send("call activate_tab_at 0");
  tmux_out({"kill-session", "-t", "=bars__dbars0000001"});
  ASSERT_TRUE(until([&] { return term()["status"] == "Ended"; })) << term().dump();
  EXPECT_TRUE(until([&] { return drawn_text(send("dump"), "Open again"); }));
  send("click retry");
  EXPECT_TRUE(until([&] { return term()["status"] == "Live"; })) << term().dump();
  send("quit");
}
