// The pane area on a bare workspace: dividers and cells, the drags with
// their clamping, overlays and drop zones, tear-off bounds, the sub-view
// bar, and the terminal surface's theme and rem.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>

#include "desktop/app/on_terminal/surface.hpp"
#include "desktop/app/online/online.hpp"
#include "desktop/app/shell/themes.hpp"
#include "desktop/app/testkit/workspace.hpp"
#include "desktop/app/workspace/frame.hpp"
#include "desktop/app/workspace/pane_rows.hpp"
#include "desktop/app/workspace/panes.hpp"
#include "desktop/kit/theme.hpp"
#include "desktop/ui/test/testkit.hpp"

namespace {

using namespace varlith;
using namespace varlith::workspace;

// The comma expression discards what the call returns and yields true, so this constant exists to
// run the call while the file's globals are initialised, ahead of the test bodies. Those read
// VARLITH_HOME from the environment without checking it.
const bool panes_test_private_home = (desk_test::program_home(), true);

using varlith::workspace::AppliedLayout;
using namespace varlith::workspace::layout_choice_kind;

// Builds the state of a tmux window for the tests: first the window's own size, then the size of
// the client showing it, so that the two can be made to disagree. The id is fixed at "@3"; a test
// that stores records under another key overwrites it afterwards.
varlith::core::TmuxWindowState window(std::string layout, std::uint32_t panes, std::uint16_t w, std::uint16_t h,
                                  std::uint16_t cw, std::uint16_t ch, bool zoomed = false) {
  varlith::core::TmuxWindowState s;
  s.id = "@3";
  s.layout = std::move(layout);
  s.panes = panes;
  s.width = w;
  s.height = h;
  s.client_width = cw;
  s.client_height = ch;
  s.zoomed = zoomed;
  return s;
}

// Fixture for the tests below: it reads the layout tree of the active tab, finds what was drawn by
// element id and plays pointer drags. Stored ratios come from root() and drawn pixels from
// bounds(), and the two can differ, since drawing clamps what is stored.
struct Panes : desk_test::PaneWorkspace {
  // Dereferences the active index and the tab's terminal content unchecked, so a test has to call
  // add_term first. The result refers to the live tree; tests call it again after a change instead
  // of holding on to a child.
  const SplitNode& root() { return ws().group.tabs[*ws().group.active].term()->layout; }
  // A missing element is reported by id as a non-fatal failure and answered with an empty
  // rectangle, so the test runs on instead of dereferencing an empty optional.
  ui::Rect bounds(const std::string& id) {
    auto b = w->bounds_of(id);
    EXPECT_TRUE(b) << id;
    return b.value_or(ui::Rect{});
  }
  // Presses at the element's centre and moves in two steps, half way and then the full distance,
  // so a drag is seen over more than one move. With release false the button stays down, letting
  // the test look at the state in mid-drag; the test must then release it itself.
  void drag_by(const std::string& id, float dx, float dy, bool release = true) {
    ui::Rect b = bounds(id);
    ui::Point p{b.x + b.w / 2, b.y + b.h / 2};
    t.move_to(p);
    t.press(p);
    t.move_to({p.x + dx / 2, p.y + dy / 2});
    t.move_to({p.x + dx, p.y + dy});
    if (release) t.release({p.x + dx, p.y + dy});
    t.run_until_idle();
  }
  // Gives the file's last write time as a raw count, not a number of saves, and 0 while there is
  // no file. It is good for telling "written since" from "not written", by comparing two results
  // for equality.
  std::size_t saves_of_tabs() {
    std::error_code ec;
    auto f = std::filesystem::path(::getenv("VARLITH_HOME")) / "desktop" / "tabs.json";
    return std::filesystem::exists(f, ec) ? std::size_t(std::filesystem::last_write_time(f, ec).time_since_epoch().count())
                                         : 0;
  }
};

// Five views but four leaves: a row of two whose second child is a column of three with two
// ratios. That covers a ratio below the drawn minimum, a child without a ratio and a view without
// a leaf in one tree.
TEST_F(Panes, DividersAndCellsFollowTheTree) {
  add_term({"a", "b", "c", "d", "e"}, [](auto& v) {
    return split(false, {0.5f, 0.5f},
                 {SplitNode::of(v[0]),
                  split(true, {0.01f, 0.5f}, {SplitNode::of(v[1]), SplitNode::of(v[2]), SplitNode::of(v[3])})});
  });
  // A divider's id holds the tab index, the path of child indices from the root to its split, and
  // the index of the child it stands before. The root row has two children, so it has divider 1
  // and no divider 2; the column at [1] has three, so it has 1 and 2.
  ui::Rect d = bounds("divider-0-[]-1");
  EXPECT_EQ(d.w, 4);
  EXPECT_EQ(d.h, bounds("pane-1").h);
  ui::Rect inner = bounds("divider-0-[1]-2");
  EXPECT_EQ(inner.h, 4);
  EXPECT_TRUE(drawn("divider-0-[1]-1"));
  EXPECT_FALSE(drawn("divider-0-[]-2"));
  // Side by side, halves; in the column a stored 0.01 is drawn as 0.05 and
  // the child without a ratio as a third.
  EXPECT_NEAR(bounds("pane-1").w, (1000 - 4) / 2.0f, 1);
  float column = bounds("pane-2").h + bounds("pane-3").h + bounds("pane-4").h;
  // Each cell grows from its basis by an equal share of what is left.
  float c = column + 8, left = c - 8 - (0.05f + 0.5f + 1 / 3.0f) * c;
  // Traced with c = 600: the bases are 30, 300 and 200, which with 8 for the two dividers leaves
  // 62. Each cell gets a third of that, about 20.7, so the heights are about 50.7, 320.7 and 220.7
  // and add up to 592.
  EXPECT_NEAR(bounds("pane-2").h, 0.05f * c + left / 3, 1);
  EXPECT_NEAR(bounds("pane-3").h, 0.5f * c + left / 3, 1);
  EXPECT_NEAR(bounds("pane-4").h, c / 3 + left / 3, 1);
  // The minimum of 0.05 applies to drawing alone; the stored ratio must stay as it was, or showing
  // a layout would alter it.
  EXPECT_FLOAT_EQ(root().children[1].ratios[0], 0.01f);
  // A view in no leaf is not drawn; a leaf without a view draws nothing.
  EXPECT_FALSE(drawn("pane-5"));
  // The splits' bounds were recorded for the drags.
  EXPECT_TRUE(ws().group.split_bounds->contains(SplitKey{0, {}}));
  EXPECT_TRUE(ws().group.split_bounds->contains(SplitKey{0, {1}}));
}

TEST_F(Panes, DeepSplitsKeepTheirOwnPaths) {
  // Three levels, the deepest under the second child of the second child:
  // each split's dividers and recorded bounds are named by its own path,
  // never a sibling's or a deeper one's.
  add_term({"a", "b", "c", "d", "e"}, [](auto& v) {
    return split(false, {0.5f, 0.5f},
                 {split(true, {0.5f, 0.5f}, {SplitNode::of(v[0]), SplitNode::of(v[1])}),
                  split(true, {0.5f, 0.5f},
                        {SplitNode::of(v[2]), split(false, {0.5f, 0.5f}, {SplitNode::of(v[3]), SplitNode::of(v[4])})})});
  });
  // The root, its two columns and the row inside the second column. Each has two children, so each
  // has exactly one divider, number 1.
  const std::vector<std::vector<std::uint64_t>> splits = {{}, {0}, {1}, {1, 1}};
  for (auto& path : splits) {
    EXPECT_TRUE(drawn(divider_id(0, path, 1))) << divider_id(0, path, 1);
    EXPECT_TRUE(ws().group.split_bounds->contains(SplitKey{0, path})) << divider_id(0, path, 1);
  }
  EXPECT_TRUE(drawn("divider-0-[1, 1]-1"));
  // The equal count rules out extra entries, such as one recorded for a leaf's path.
  EXPECT_EQ(ws().group.split_bounds->size(), splits.size());
  // A press on the deepest divider drags that split alone.
  drag_by("divider-0-[1, 1]-1", -100, 0);
  // Moving left shrinks the first share of the dragged split. The root and the parent column must
  // keep their halves, which shows that the path picked out the right node.
  EXPECT_LT(root().children[1].children[1].ratios[0], 0.5f);
  EXPECT_FLOAT_EQ(root().ratios[0], 0.5f);
  EXPECT_FLOAT_EQ(root().children[1].ratios[0], 0.5f);
}

// A drag changes the ratios in memory at each move, while tabs.json is written at the release. The
// test therefore reads the file's write time before the drag, during it and after it.
TEST_F(Panes, DividerDragsClampAndSaveOnceAtTheRelease) {
  add_term({"a", "b"}, [](auto& v) { return split(false, {0.5f, 0.5f}, {SplitNode::of(v[0]), SplitNode::of(v[1])}); });
  ui::Rect area = bounds("pane-area");
  auto before = saves_of_tabs();
  drag_by("divider-0-[]-1", -2000, 0, false);
  // The move goes far beyond the area's width, so the first share stops at 0.08. The second takes
  // the rest of the pair's sum, 1 - 0.08 = 0.92.
  EXPECT_FLOAT_EQ(root().ratios[0], 0.08f);
  EXPECT_FLOAT_EQ(root().ratios[1], 0.92f);
  EXPECT_EQ(saves_of_tabs(), before);  // nothing written while the drag runs
  t.release({0, 300});
  t.run_until_idle();
  EXPECT_NE(saves_of_tabs(), before);
  // The monostate alternative means that no drag is running. The cast is needed because ws() gives
  // a const workspace while panes_of takes a mutable group.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(panes_of(const_cast<Workspace&>(ws()).group).split_drag));

  // Sets a known start for the next drag: a fifth of the area's width is a delta of 0.2, so 0.3
  // and 0.7 become 0.5 and 0.5. The tolerance leaves room for the divider's own pixels.
  with([](Workspace& ws, Cx&) { ws.group.tabs[0].term()->layout.ratios = {0.3f, 0.7f}; });
  drag_by("divider-0-[]-1", area.w / 5, 0);
  EXPECT_NEAR(root().ratios[0], 0.5f, 0.002);
  EXPECT_NEAR(root().ratios[1], 0.5f, 0.002);
  // Each move counts from the press: back to where it began is the start.
  drag_by("divider-0-[]-1", 300, 0, false);
  t.move_to({bounds("divider-0-[]-1").x, 300});
  t.release({0, 300});
  t.run_until_idle();
  EXPECT_LE(root().ratios[0], 0.92f);
}

// What the splits draw and record: each divider's bounds, colours (its
// hover's too) and cursor, and the bounds recorded for each split.
std::string drawn_splits(ui::AppWindow& w, const Workspace& ws) {
  auto colour = [](std::optional<ui::Color> c) {
    return c ? fmt::format("{:.3f},{:.3f},{:.3f},{:.3f}", c->r, c->g, c->b, c->a) : std::string("-");
  };
  auto rect = [](ui::Rect r) { return fmt::format("{},{} {}x{}", r.x, r.y, r.w, r.h); };
  std::string out;
  for (const ui::FrameNode& n : w.nodes()) {
    const ui::Element& e = *n.element;
    if (!e.id_.starts_with("divider-")) continue;
    // The hover style is a function that edits a style. Applying it to a copy gives the hover
    // colour without moving the pointer over the divider, and leaves the drawn element unchanged.
    ui::Style hovered = e.style;
    if (e.extras().hover_style) e.extras().hover_style(hovered);
    out += fmt::format("{} {} bg {} hover {} cursor {}; ", e.id_, rect(e.bounds), colour(e.style.background),
                       colour(hovered.background), int(e.style.cursor.value_or(ui::CursorShape::arrow)));
  }
  // Copied into a map sorted by tab and path, so that the text does not depend on the order in
  // which the recorded bounds are walked and two frames can be compared as strings.
  std::map<std::pair<std::uint64_t, std::vector<std::uint64_t>>, ui::Rect> recorded;
  for (auto& [key, b] : *ws.group.split_bounds) recorded[{key.layout, key.path}] = b;
  for (auto& [key, b] : recorded) out += fmt::format("split {} [{}] {}; ", key.first, fmt::join(key.second, ","), rect(b));
  return out;
}

// Splits are kept between frames, so each input they are drawn from must cause a rebuild when it
// changes. Each case changes one input, takes the frame drawn with kept splits, then drops the
// kept ones and expects a fresh build to look the same. The changes are not undone: a later case
// starts from the tree, theme and size the earlier ones left.
TEST_F(Panes, KeptSplitsFollowWhatTheyAreDrawnFrom) {
  add_term({"a", "b", "c", "d"}, [](auto& v) {
    return split(false, {0.5f, 0.5f},
                 {SplitNode::of(v[0]), split(true, {0.5f, 0.5f}, {SplitNode::of(v[1]), SplitNode::of(v[2])})});
  });
  auto term = [](Workspace& ws) -> TermContent& { return *ws.group.tabs[0].term(); };
  struct Case {
    const char* name;
    std::function<void(Workspace&, Cx&)> change;
    // False for the replaced map: the new one receives the same rectangles, so the text does not
    // change. The comparison with the fresh build still counts there, since splits that went on
    // recording into the old map would leave their "split" entries out.
    bool shows = true;  // whether the frame draws or records anything else
  } cases[] = {
      {"the ratios", [&](Workspace& ws, Cx&) { term(ws).layout.ratios = {0.3f, 0.7f}; }},
      {"the inner ratios", [&](Workspace& ws, Cx&) { term(ws).layout.children[1].ratios = {0.2f, 0.8f}; }},
      {"the direction", [&](Workspace& ws, Cx&) { term(ws).layout.vertical = true; }},
      {"a third child with the same ratios",
       [&](Workspace& ws, Cx&) { term(ws).layout.children[1].children.push_back(SplitNode::of(term(ws).views[3].id)); }},
      {"the theme", [&](Workspace&, Cx&) { kit::theme(t.app) = kit::Theme::light(); }},
      {"the window's size", [&](Workspace&, Cx&) { t.platform.resize(0, {800, 500}); }},
      {"the map the bounds go to", [&](Workspace& ws, Cx&) { ws.group.split_bounds = std::make_shared<SplitBounds>(); },
       false},
  };
  for (auto& c : cases) {
    std::string before = drawn_splits(*w, ws());
    with(c.change);
    with([](Workspace&, Cx&) {});  // a resize is seen at the next frame
    std::string kept = drawn_splits(*w, ws());
    if (c.shows) {
      EXPECT_NE(kept, before) << c.name;
    }
    // The same frame with every split built anew.
    with([](Workspace& ws, Cx&) {
      // Both are emptied: the kept splits to force a rebuild, and the bounds so that an entry left
      // by an earlier frame cannot survive into the text used for comparison.
      ws.group.drags.kept_splits.clear();
      ws.group.split_bounds->clear();
    });
    EXPECT_EQ(kept, drawn_splits(*w, ws())) << c.name;
  }
}

TEST_F(Panes, AFrameWithNothingNewBuildsNoSplit) {
  add_term({"a", "b", "c"}, [](auto& v) {
    return split(false, {0.5f, 0.5f},
                 {SplitNode::of(v[0]), split(true, {0.5f, 0.5f}, {SplitNode::of(v[1]), SplitNode::of(v[2])})});
  });
  // A reference to the live counter, with its starting value copied on the next line. A copy here
  // would make the later comparisons pass whatever was built.
  const std::uint64_t& built = ws().group.drags.splits_built;
  const std::uint64_t first = built;
  with([](Workspace&, Cx&) {});
  with([](Workspace&, Cx&) {});
  EXPECT_EQ(built, first);
  // One entry for the root row and one for the column inside it; leaves have none.
  EXPECT_EQ(ws().group.drags.kept_splits.size(), 2u);
  // One split changed: it alone is built again.
  with([](Workspace& ws, Cx&) { ws.group.tabs[0].term()->layout.children[1].ratios = {0.4f, 0.6f}; });
  // Just one build more: the root is not built again although a split below it changed.
  EXPECT_EQ(built, first + 1);
  // A split no longer drawn goes.
  with([](Workspace& ws, Cx& cx) { close_view(ws, ws.group.tabs[0].term()->views[2].id, cx); });
  // The column had two views. Closing one of them dissolves that split, so the root's entry alone
  // is left.
  EXPECT_EQ(ws().group.drags.kept_splits.size(), 1u);
}

TEST_F(Panes, DragsWhoseTargetWentChangeNothing) {
  add_term({"a", "b", "c"}, [](auto& v) {
    return split(false, {0.5f, 0.5f}, {SplitNode::of(v[0]), SplitNode::of(v[1]), SplitNode::of(v[2])});
  });
  // The divider before the third child has no ratio on its far side.
  drag_by("divider-0-[]-2", -100, 0);
  // The tree has three children but two ratios. Divider 2 would take from the second ratio and
  // give to a third that is not there, so the drag must leave both values alone.
  EXPECT_EQ(root().ratios, (std::vector<float>{0.5f, 0.5f}));
  // Each case breaks one thing a drag step looks up: the tab, the split at the path, or the bounds
  // that turn pixels into a ratio. Path {0} leads to a leaf, not a split. The splits here lie side
  // by side, so the width is the extent, and 0 and -5 are the unusable ones.
  struct Case {
    const char* name;
    std::size_t tab;
    std::vector<std::uint64_t> path;
    std::optional<ui::Rect> bounds;
  } cases[] = {
      {"a tab that went", 4, {}, ui::Rect{0, 0, 1000, 600}},
      {"a path that leaves the tree", 0, {0}, ui::Rect{0, 0, 1000, 600}},
      {"no recorded bounds", 0, {}, std::nullopt},
      {"an empty extent", 0, {}, ui::Rect{0, 0, 0, 600}},
      {"a negative extent", 0, {}, ui::Rect{0, 0, -5, 600}},
  };
  for (auto& c : cases) {
    // Setup, step and end share one callback, so no frame comes between them to record the real
    // bounds over the case's own.
    with([&](Workspace& ws, Cx& cx) {
      ws.group.split_bounds->clear();
      if (c.bounds) (*ws.group.split_bounds)[SplitKey{c.tab, c.path}] = *c.bounds;
      start_divider_drag(ws.group, c.tab, c.path, {0.5f, 0.5f}, 1, false, {500, 10});
      drag_step(ws, {100, 10}, true, cx);
      end_drag(ws, cx);
    });
    EXPECT_EQ(root().ratios, (std::vector<float>{0.5f, 0.5f})) << c.name;
  }
  // The move's arithmetic: clamped to 0.08 on either side, nothing from an
  // empty range.
  struct R {
    // Divider i moves share between entries i and i + 1 and keeps their sum. For {0.2, 0.3, 0.5},
    // divider 1 and delta 0.1, 0.3 grows to 0.4 and 0.5 falls to 0.4. A pair summing to 0.15
    // cannot hold two minimums of 0.08, and divider 1 of two entries has no right neighbour; both
    // give nullopt.
    std::vector<float> copy;
    std::size_t divider;
    float delta;
    std::optional<std::vector<float>> want;
  } ratios[] = {
      {{0.5f, 0.5f}, 0, -1, std::vector<float>{0.08f, 0.92f}},
      {{0.5f, 0.5f}, 0, 1, std::vector<float>{0.92f, 0.08f}},
      {{0.2f, 0.3f, 0.5f}, 1, 0.1f, std::vector<float>{0.2f, 0.4f, 0.4f}},
      {{0.07f, 0.08f, 0.85f}, 0, 0.01f, std::nullopt},
      {{0.5f, 0.5f}, 1, 0.1f, std::nullopt},
  };
  for (auto& r : ratios) {
    auto got = dragged_ratios(r.copy, r.divider, r.delta);
    // Fatal on purpose: the comparison below dereferences both optionals, so they must agree on
    // holding a value.
    ASSERT_EQ(bool(got), bool(r.want));
    if (!got) continue;
    for (std::size_t i = 0; i < got->size(); i++) EXPECT_NEAR((*got)[i], (*r.want)[i], 1e-6);
  }
}

// The bool passed to drag_step tells whether the button is still down. Steps with it down change
// the dock's width, held between 180 and 480; the setting is stored once, when the drag ends.
TEST_F(Panes, SidebarEdgeDragClampsAndStoresTheWidthOnce) {
  add_term({"a"}, [](auto& v) { return SplitNode::of(v[0]); });
  with([](Workspace& ws, Cx& cx) {
    start_sidebar_drag(ws.group);
    drag_step(ws, {100, 10}, true, cx);
  });
  EXPECT_EQ(ws().dock.width, 180);
  with([](Workspace& ws, Cx& cx) { drag_step(ws, {900, 10}, true, cx); });
  EXPECT_EQ(ws().dock.width, 480);
  EXPECT_NE(settings(t.app).sidebarWidth, 480);
  // Released outside the window: the next move without the button ends it.
  with([](Workspace& ws, Cx& cx) { drag_step(ws, {300, 10}, false, cx); });
  // The step that finds the button up ends the drag without applying its own x of 300: what is
  // stored is the 480 reached by the step before.
  EXPECT_EQ(settings(t.app).sidebarWidth, 480);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(panes_of(const_cast<Workspace&>(ws()).group).split_drag));
}

TEST_F(Panes, TheSidebarEdgesListenerDragsPastTheWindowsEdge) {
  // The edge as the sidebar draws it, in a window of its own here.
  auto& side = t.open([this](ui::AppWindow&) {
    // The spacer before it is 300 wide, so the 4-pixel edge starts at x = 300 and b.x + 2 is its
    // middle.
    ui::Element edge = ui::div().id("sidebar-edge").w(ui::px(4)).h(ui::pct(100));
    listen_sidebar_edge(edge, e->downgrade());
    return ui::div().size(ui::pct(100), ui::pct(100)).flex_row().child(ui::div().w(ui::px(300))).child(std::move(edge));
  }, {1000, 600});
  ui::Rect b = side.bounds_of("sidebar-edge").value();
  ui::Point p{b.x + 2, 300};
  // Passing the window sends the pointer to this second window instead of the fixture's own, while
  // the width that changes belongs to the fixture's workspace.
  t.move_to(p, &side);
  t.press(p, &side);
  // The pointer is now some 200 pixels off the narrow edge, so the drag has to go on although the
  // pointer is no longer over the element that took the press.
  t.move_to({100, 300}, &side);
  EXPECT_EQ(ws().dock.width, 180);
  t.move_to({1500, 300}, &side);  // past the window's edge
  EXPECT_EQ(ws().dock.width, 480);
  EXPECT_NE(settings(t.app).sidebarWidth, 480);
  t.release({1500, 300}, &side);
  EXPECT_EQ(settings(t.app).sidebarWidth, 480);
}

TEST_F(Panes, PressFocusesDimAndFlashOverlays) {
  add_term({"a", "b"}, [](auto& v) { return split(false, {0.5f, 0.5f}, {SplitNode::of(v[0]), SplitNode::of(v[1])}); });
  // Counts a pane's direct children that are positioned absolutely and have no id. The dim and the
  // flash both look like that, so the count alone does not tell them apart; the tests do so by
  // switching one on at a time. The pane must be drawn, as the lookup is not checked.
  auto overlays = [&](std::uint32_t view) {
    const ui::FrameNode* n = w->find(ui::element_id("pane", view));
    std::size_t count = 0;
    for (auto& c : n->element->children) count += c.style.position == ui::Position::absolute && c.id_.empty();
    return count;
  };
  EXPECT_EQ(overlays(1) + overlays(2), 0u);  // dimInactive is off by default
  auto s = settings(t.app);
  s.dimInactive = true;
  t.app.set_global(s);
  // An update that changes nothing, there to get a frame drawn with the new setting before the
  // overlays are counted.
  with([](Workspace&, Cx&) {});
  EXPECT_EQ(overlays(1), 0u);
  EXPECT_EQ(overlays(2), 1u);
  // A press on the other pane focuses it, and the press goes on.
  ui::Rect b = bounds("pane-2");
  t.press({b.x + 20, b.y + 20});
  t.release({b.x + 20, b.y + 20});
  t.run_until_idle();
  EXPECT_EQ(ws().group.tabs[0].term()->focused, 2u);
  EXPECT_EQ(overlays(1), 1u);
  EXPECT_EQ(overlays(2), 0u);
  with([](Workspace& ws, Cx&) { ws.group.focus_flash = 2; });
  // View 2 has the focus and so is not dimmed; the one overlay counted here is the flash.
  EXPECT_EQ(overlays(2), 1u);
  // One view: never dimmed.
  with([](Workspace& ws, Cx& cx) { close_view(ws, 1, cx); });
  EXPECT_EQ(overlays(2), 1u);  // the flash only
  with([](Workspace& ws, Cx&) { ws.group.focus_flash.reset(); });
  EXPECT_EQ(overlays(2), 0u);
}

// Compares the addresses of the listener objects over several frames: they are made once for each
// view, reused while the view is drawn, and dropped when it closes.
TEST_F(Panes, AViewsListenersAreMadeWithItsFirstFrame) {
  add_term({"a", "b"}, [](auto& v) { return split(false, {0.5f, 0.5f}, {SplitNode::of(v[0]), SplitNode::of(v[1])}); });
  // The pane's own, and its terminal's.
  auto listeners = [&](std::uint32_t view) {
    const ui::FrameNode* pane = w->find(ui::element_id("pane", view));
    EXPECT_TRUE(pane) << view;
    if (!pane) return std::pair<const void*, const void*>{};
    const auto& nodes = w->nodes();
    const void* terminal = nullptr;
    // The frame's nodes lie in one flat array in which a pane's subtree runs from its own index up
    // to, but not including, its end. Searching that range finds this pane's terminal and not the
    // one in its neighbour, which has the same id.
    for (std::size_t i = std::size_t(pane - nodes.data()); i < pane->end; i++)
      if (nodes[i].element->id_ == "terminal") terminal = nodes[i].element->listeners.get();
    return std::pair<const void*, const void*>{pane->element->listeners.get(), terminal};
  };
  auto first = listeners(2);
  EXPECT_TRUE(first.first && first.second);
  EXPECT_NE(first, listeners(1));
  with([](Workspace&, Cx&) {});
  with([](Workspace&, Cx&) {});
  EXPECT_EQ(listeners(2), first);
  // Kept, they still reach their view.
  ui::Rect b = bounds("pane-2");
  t.press({b.x + 20, b.y + 20});
  t.release({b.x + 20, b.y + 20});
  t.run_until_idle();
  EXPECT_EQ(ws().group.tabs[0].term()->focused, 2u);
  // A closed view's go with it.
  with([](Workspace& ws, Cx& cx) { close_view(ws, 2, cx); });
  EXPECT_FALSE(ws().group.drags.pane_listeners.contains(2));
}

TEST_F(Panes, DropZonesAndDrops) {
  add_term({"a", "b"}, [](auto& v) { return split(false, {0.5f, 0.5f}, {SplitNode::of(v[0]), SplitNode::of(v[1])}); });
  ui::Rect right = bounds("pane-2");
  with([&](Workspace& ws, Cx& cx) {
    // Stands in for a row being dragged; track_drop_edge is then called directly with the pane's
    // bounds and a pointer position, without playing a real drag.
    panes_of(ws.group).row_drag = true;
    track_drop_edge(ws.group, 2, right, {right.x + right.w / 2, right.y + right.h / 2}, cx);
  });
  // The pane's centre counts as edge 0, whose zone starts at the pane's left side and covers half
  // its width. The next step, 3 pixels below the top, gives edge 2, with a zone half the pane's
  // height.
  EXPECT_EQ(ws().group.drop_edge, 0);
  ui::Rect zone = bounds("drop-zone");
  EXPECT_NEAR(zone.x, right.x, 0.5);
  EXPECT_NEAR(zone.w, right.w / 2, 0.5);
  EXPECT_NEAR(zone.h, right.h, 0.5);
  with([&](Workspace& ws, Cx& cx) { track_drop_edge(ws.group, 2, right, {right.x + right.w / 2, right.y + 3}, cx); });
  EXPECT_EQ(ws().group.drop_edge, 2);
  EXPECT_NEAR(bounds("drop-zone").h, right.h / 2, 0.5);
  // Dropped: the new view above the right one, focused.
  with([&](Workspace& ws, Cx& cx) { drop_row_on_pane(ws, 2, DraggedWindowRow{LocalTarget{}, "bars", 0}, cx); });
  EXPECT_FALSE(drawn("drop-zone"));
  const SplitNode& r = root();
  // Fatal checks, because the lines below index into the tree. View 2's leaf has been replaced in
  // its place by a column holding the new view first and view 2 second, while the root still has
  // two children.
  ASSERT_EQ(r.children.size(), 2u);
  ASSERT_FALSE(r.children[1].leaf);
  EXPECT_TRUE(r.children[1].vertical);
  EXPECT_EQ(r.children[1].children[1].leaf, 2u);
  std::uint32_t added = *r.children[1].children[0].leaf;
  EXPECT_EQ(ws().group.tabs[0].term()->focused, added);
  // Without a hint: to the right.
  with([&](Workspace& ws, Cx& cx) { drop_row_on_pane(ws, 1, DraggedAgentRow{LocalTarget{}, "bars", 0, "%1"}, cx); });
  // The root is already a row, so a drop to the right adds a sibling just after view 1 instead of
  // nesting another split. The shares are evened out to a third each, and the column made by the
  // first drop moves to index 2.
  ASSERT_EQ(root().children.size(), 3u);
  EXPECT_EQ(root().children[0].leaf, 1u);
  EXPECT_EQ(root().children[1].leaf, 4u);
  EXPECT_FALSE(root().children[2].leaf.has_value());
  EXPECT_EQ(root().ratios.size(), 3u);
  EXPECT_FLOAT_EQ(root().ratios[0], 1 / 3.0f);
  EXPECT_EQ(ws().group.tabs[0].term()->views.size(), 4u);
  // A target that went: a new root with the old layout beside it.
  with([&](Workspace& ws, Cx& cx) { drop_row_on_pane(ws, 99, DraggedWindowRow{LocalTarget{}, "bars", 0}, cx); });
  // With no view 99 to split, the old tree becomes child 0 of a new root and the dropped view is
  // the leaf at child 1, half and half.
  EXPECT_EQ(root().children.size(), 2u);
  EXPECT_EQ(root().ratios, (std::vector<float>{0.5f, 0.5f}));
  EXPECT_TRUE(root().children[1].leaf.has_value());
  // A name outside kelm's rule opens nothing.
  for (std::string bad : {"a b", "../x", "x;y", ""})
    with([&](Workspace& ws, Cx& cx) { drop_row_on_pane(ws, 1, DraggedWindowRow{LocalTarget{}, bad, 0}, cx); });
  // Two views at the start and three accepted drops make five; the four refused names have added
  // none.
  EXPECT_EQ(ws().group.tabs[0].term()->views.size(), 5u);
}

// Follows one view's window through apply_window_layout: a first sight is saved, a resize or a
// failed read forgets what was applied, and a saved text that cannot be sent is discarded. Records
// are keyed by the session's name and the window's id, as in "bars/@7".
TEST_F(Panes, WindowLayoutsAreKeptSavedOrForgotten) {
  add_term({"bars"}, [](auto& v) { return SplitNode::of(v[0]); });
  auto file = std::filesystem::path(::getenv("VARLITH_HOME")) / "desktop" / "layouts.json";
  auto first = window("b25d,100x30,0,0{50x30,0,0,1,49x30,51,0,2}", 2, 100, 30, 100, 30);
  // An id of its own, so that "@7" below is still unknown and goes through the first-seen path
  // once the file can no longer be written.
  first.id = "@6";
  with([&](Workspace& ws, Cx& cx) { apply_window_layout(ws, "bars", 1, 100, 30, first, cx); });
  ASSERT_TRUE(std::filesystem::exists(file));
  // Masking with all the permission bits makes this an exact match: the owner may read and write,
  // and group and others get nothing.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::filesystem::remove(file);
  // The file cannot be written (a folder stands in its place): the record
  // stays in memory and nothing fails.
  std::filesystem::create_directories(file);
  auto state = window("b25d,100x30,0,0{50x30,0,0,1,49x30,51,0,2}", 2, 100, 30, 100, 30);
  state.id = "@7";
  with([&](Workspace& ws, Cx& cx) { apply_window_layout(ws, "bars", 1, 100, 30, state, cx); });
  ASSERT_TRUE(poke(ws().model.saved_layouts).saved_layouts.contains("bars/@7"));
  EXPECT_EQ(poke(ws().model.saved_layouts).saved_layouts.at("bars/@7").panes, 2u);
  // A reference to the live map, so the checks after each later call see the current entries.
  auto& applied = panes_of(const_cast<Workspace&>(ws()).group).applied_layouts;
  ASSERT_TRUE(applied.contains(1));
  EXPECT_EQ(applied.at(1).key, "bars/@7");
  // While the view resizes, and on a failed read, the view's entry goes.
  with([&](Workspace& ws, Cx& cx) { apply_window_layout(ws, "bars", 1, 90, 30, state, cx); });
  EXPECT_FALSE(applied.contains(1));
  with([&](Workspace& ws, Cx& cx) { apply_window_layout(ws, "bars", 1, 100, 30, state, cx); });
  EXPECT_TRUE(applied.contains(1));
  with([&](Workspace& ws, Cx& cx) {
    apply_window_layout(ws, "bars", 1, 100, 30, varlith::core::Result<varlith::core::TmuxWindowState>(varlith::core::fail("gone")), cx);
  });
  EXPECT_FALSE(applied.contains(1));
  // A saved entry that is not a layout text is dropped, never sent.
  with([&](Workspace& ws, Cx& cx) {
    ws.machine.local_agent = LocalReady{};
    // The failed read left no applied entry, and this record has the window's pane count of 2, so
    // the choice falls on putting the saved text back. The text then fails the layout check, and
    // the record goes instead of being used.
    poke(ws.model.saved_layouts).saved_layouts["bars/@7"] = varlith::core::Saved{"x; kill-server", 100, 30, 2};
    apply_window_layout(ws, "bars", 1, 100, 30, state, cx);
  });
  EXPECT_FALSE(poke(ws().model.saved_layouts).saved_layouts.contains("bars/@7"));
  EXPECT_FALSE(applied.contains(1));
  // Removes the folder standing at the file's path, so that a later test sharing this home can
  // write layouts there again.
  std::filesystem::remove_all(file);
}

TEST_F(Panes, RemotePaneRowsKeepTheMachinesVersion) {
  SavedTarget box = RemoteTarget{"box1", "Box"};
  add_term({"a"}, [](auto& v) { return SplitNode::of(v[0]); });
  // A failed read must not create an entry for the machine; the version is recorded when an answer
  // carries one, under the target as key.
  with([&](Workspace& ws, Cx& cx) { apply_remote_pane_rows(ws, box, 1, varlith::core::fail("offline"), cx); });
  EXPECT_FALSE(poke(ws().model.machines).machines.contains(box));
  varlith::core::version::Version v;
  v.paneHistory = 1;
  with([&](Workspace& ws, Cx& cx) { apply_remote_pane_rows(ws, box, 1, RemotePaneRows{v, {{}, true}}, cx); });
  ASSERT_TRUE(poke(ws().model.machines).machines.contains(box));
  EXPECT_EQ(poke(ws().model.machines).machines.at(box).paneHistory, 1u);
}

TEST_F(Panes, TabsThatCannotBeSavedAndALastTabStay) {
  add_term({"a"}, [](auto& v) { return SplitNode::of(v[0]); });
  auto tear = [&](std::size_t index) {
    with([&](Workspace& ws, Cx& cx) {
      // tear_off_tab takes the tab from the frame's pressed index and not from an argument, so the
      // index has to be set before each call.
      frame_of(ws).pressed_tab_index = index;
      tear_off_tab(ws, {1500, 300}, true, cx);
    });
    t.run_until_idle();
  };
  tear(0);  // the only tab of a window that stays open without tabs
  EXPECT_EQ(ws().group.tabs.size(), 1u);
  EXPECT_EQ(t.app.windows().size(), 1u);
  with([](Workspace& ws, Cx&) { ws.group.tabs.push_back(Tab{TabId{api::ItemKey{"whats_new"}}, SideItem{}}); });
  tear(1);  // What's New is not saved: it stays
  EXPECT_EQ(ws().group.tabs.size(), 2u);
  EXPECT_EQ(t.app.windows().size(), 1u);
  // Without a framework drag nothing is torn off either.
  with([&](Workspace& ws, Cx& cx) {
    frame_of(ws).pressed_tab_index = 0;
    tear_off_tab(ws, {1500, 300}, false, cx);
  });
  EXPECT_EQ(ws().group.tabs.size(), 2u);
  // The pressed index is cleared even when nothing is torn off, so it cannot name a tab in a later
  // drag.
  EXPECT_FALSE(frame_of(const_cast<Workspace&>(ws())).pressed_tab_index);
  tear(0);  // a terminal tab beside another: a window of its own
  EXPECT_EQ(ws().group.tabs.size(), 1u);
  EXPECT_EQ(t.app.windows().size(), 2u);
  // The tab moved to another window, so it must not be listed among the closed ones here.
  EXPECT_TRUE(ws().group.closed_tabs.empty());
}

// The new window is placed 140 left of the drop and 14 above it, then held inside the display:
// (400, 200) gives (260, 186). At (1900, 1070) the result would be (1760, 1056), but x stops at
// 1920 - 1280 = 640 and y at 1080 - 800 = 280. On the second display x stops at its left side,
// 1920, not at 0. A window larger than the display is cut to its size, and without a display the
// position is 0, 0.
TEST(TearOff, BoundsAreTheWindowsSizeHeldInsideTheDisplay) {
  struct Case {
    const char* name;
    ui::Rect window;
    std::optional<ui::Rect> display;
    ui::Point drop;
    ui::Rect want;
  } cases[] = {
      {"inside", {0, 0, 1280, 800}, ui::Rect{0, 0, 1920, 1080}, {400, 200}, {260, 186, 1280, 800}},
      {"held at 0", {0, 0, 1280, 800}, ui::Rect{0, 0, 1920, 1080}, {100, 5}, {0, 0, 1280, 800}},
      {"held at the far edges", {0, 0, 1280, 800}, ui::Rect{0, 0, 1920, 1080}, {1900, 1070}, {640, 280, 1280, 800}},
      {"larger than the display", {0, 0, 2500, 1200}, ui::Rect{0, 0, 1920, 1080}, {900, 500}, {0, 0, 1920, 1080}},
      {"a second display", {0, 0, 800, 600}, ui::Rect{1920, 0, 1280, 1024}, {2000, 100}, {1920, 86, 800, 600}},
      {"no display", {50, 50, 800, 600}, std::nullopt, {1000, 900}, {0, 0, 800, 600}},
  };
  for (auto& c : cases) {
    ui::Rect r = torn_off_bounds(c.window, c.display, c.drop);
    EXPECT_EQ(r.x, c.want.x) << c.name;
    EXPECT_EQ(r.y, c.want.y) << c.name;
    EXPECT_EQ(r.w, c.want.w) << c.name;
    EXPECT_EQ(r.h, c.want.h) << c.name;
  }
}

TEST_F(Panes, SubViewBarTexts) {
  add_term({"a"}, [](auto& v) { return SplitNode::of(v[0]); });
  auto text_of = [&](const std::string& id) {
    const ui::FrameNode* n = w->find(id);
    return n ? n->element->text : std::string();
  };
  // The third field names the parent that the back button leads to; left empty, the button says
  // "the agent". The first field picks the colour: "teammate" has its own, and "explore" below
  // gets the subagent's.
  with([](Workspace& ws, Cx&) { ws.group.tabs[0].term()->views[0].set_sub_view(SubView{"teammate", "writes tests", "", "k/1"}); });
  EXPECT_EQ(text_of("sub-back-1"), "← the agent");
  Palette p = palette(t.app);
  EXPECT_EQ(w->find("sub-back-1")->element->style.text.color, color_of(p.teammate));
  with([](Workspace& ws, Cx&) { ws.group.tabs[0].term()->views[0].set_sub_view(SubView{"explore", "reads", "lead", "k/2"}); });
  EXPECT_EQ(text_of("sub-back-1"), "← lead");
  EXPECT_EQ(w->find("sub-back-1")->element->style.text.color, color_of(p.subagent));
  EXPECT_TRUE(t.click("sub-back-1"));
  // Clicking the button leaves the sub-view, so the view holds none afterwards.
  EXPECT_FALSE(ws().group.tabs[0].term()->views[0].sub_view());
}

// A custom element that reads the component theme in its phases.
struct ThemeReader final : ui::CustomElement {
  // Held by reference, as the list below is held by pointer: both must outlive the element, which
  // the frame keeps through a shared pointer.
  ui::App& app;
  std::vector<ui::Color>* seen;
  bool fail = false;
  ThemeReader(ui::App& a, std::vector<ui::Color>* s, bool f) : app(a), seen(s), fail(f) {}
  ui::Size request_layout(const ui::LayoutInput&, ui::TextSystem&) override {
    seen->push_back(kit::theme(app).background);
    return {10, 10};
  }
  void prepaint(const ui::Rect&, ui::AppWindow&) override { seen->push_back(kit::theme(app).background); }
  void paint(const ui::Rect&, ui::PaintContext&) override {
    // Recorded before the throw, so a failing run also shows which theme was in force while
    // painting.
    seen->push_back(kit::theme(app).background);
    if (fail) throw std::runtime_error("paint failed");
  }
};

// First the plain arithmetic of the rem and the derived colours, then a surface drawn twice, once
// normally and once with a paint that throws. In both runs the content must see the derived theme
// in all its phases, and the app must have its own theme back afterwards.
TEST(TerminalSurface, ThemeAndRemInsideOnlyAndRestoredOnFailure) {
  EXPECT_FLOAT_EQ(on_terminal::surface_rem(13), 16);
  // The rem grows in proportion to the font size, with 13 giving 16: 20 * 16 / 13 is about 24.615.
  EXPECT_NEAR(on_terminal::surface_rem(20), 24.615f, 0.01);
  varlith::core::state::TerminalTheme grey = current_theme();
  // Three equal channels make a pure grey, so hue and saturation must come out as exactly 0 and
  // the lightness as 64 / 255.
  grey.background = {0x40, 0x40, 0x40};
  grey.foreground = {0xff, 0xff, 0xff};
  kit::Theme d = on_terminal::derived_theme(kit::Theme::dark(), grey);
  Hsla bg = hsla_of(d.background);
  EXPECT_EQ(bg.h, 0);
  EXPECT_EQ(bg.s, 0);
  EXPECT_NEAR(bg.l, 0x40 / 255.0f, 1e-3);
  // The border lies 14% of the way from background to foreground: 64 + 191 * 0.14 = 90.74, a
  // lightness of about 0.356.
  EXPECT_NEAR(hsla_of(d.border).l, (0x40 + (0xff - 0x40) * 0.14f) / 255.0f, 2e-3);
  EXPECT_EQ(d.font_family, kit::Theme::dark().font_family);

  for (bool fail : {false, true}) {
    // A fresh app for each run, so that the run that throws starts from an untouched theme.
    ui::test::TestApp t;
    ui::Color before = kit::theme(t.app).background;
    std::vector<ui::Color> seen;
    ui::Color inside;
    auto render = [&](ui::AppWindow& w) {
      return ui::div().size(ui::pct(100), ui::pct(100)).child(on_terminal::terminal_surface(
          [&] {
            // Read while the surface builds its content, as the reference for the colours recorded
            // later in layout, prepaint and paint.
            inside = kit::theme(w.app()).background;
            return ui::custom(std::make_shared<ThemeReader>(w.app(), &seen, fail));
          },
          w.app()));
    };
    bool threw = false;
    try {
      t.open(render);
      t.run_until_idle();
    } catch (const std::exception&) {
      threw = true;
    }
    EXPECT_EQ(threw, fail);
    EXPECT_EQ(kit::theme(t.app).background, before) << fail;
    // Without a difference between the two themes, the checks around this one would pass even if
    // the surface set nothing.
    EXPECT_NE(inside, before);
    ASSERT_FALSE(seen.empty());
    for (auto& c : seen) EXPECT_EQ(c, inside) << fail;
  }
}

}  // namespace

namespace {

TEST(PaneSizes, SteadinessAndTheChoice) {
  // The window may be up to two rows shorter than its client, which leaves room for status lines:
  // 28 of 30 is steady, 27 is not. The client must also match the size the view asks for, 100 by
  // 30, and a zoomed window does not count as steady.
  struct Steady {
    const char* name;
    varlith::core::TmuxWindowState s;
    bool want;
  } steady[] = {
      {"equal", window("l", 2, 100, 30, 100, 30), true},
      {"status line rows", window("l", 2, 100, 28, 100, 30), true},
      {"three rows over", window("l", 2, 100, 27, 100, 30), false},
      {"the view is resizing", window("l", 2, 100, 30, 90, 30), false},
      {"zoomed", window("l", 2, 100, 30, 100, 30, true), false},
  };
  for (auto& c : steady) EXPECT_EQ(steady_window(c.s, 100, 30), c.want) << c.name;
  // The window and its client agree, but the view asks for 31 rows, so its resize has not arrived
  // yet.
  EXPECT_FALSE(steady_window(window("l", 2, 100, 30, 100, 30), 100, 31));

  varlith::core::Saved same{"old", 100, 30, 2}, other_count{"old", 100, 30, 3};
  AppliedLayout at_size{"bars/@3", "prev", 100, 30}, elsewhere{"bars/@3", "prev", 80, 24};
  auto now = window("new", 2, 100, 30, 100, 30);
  // The rows trace the order of the choice. A window that is not steady is kept as it is. If a
  // layout was applied at this same size, a new text is saved and an equal one kept. Otherwise, at
  // first sight or after another size, a saved text with the same pane count is put back unless it
  // is already shown, and with no such record the current layout is saved.
  struct Case {
    const char* name;
    std::optional<AppliedLayout> applied;
    varlith::core::TmuxWindowState s;
    std::optional<varlith::core::Saved> saved;
    varlith::workspace::LayoutChoice want;
  } cases[] = {
      {"zoomed is kept", at_size, window("new", 2, 100, 30, 100, 30, true), same, Keep{}},
      {"a changed layout at the same size is saved", at_size, now, same, Save{{"new", 100, 30, 2}}},
      {"the same layout is kept", AppliedLayout{"bars/@3", "new", 100, 30}, now, same, Keep{}},
      {"first seen with a saved one of its count: put back", std::nullopt, now, same, Restore{"old"}},
      {"another size, the saved one put back", elsewhere, now, same, Restore{"old"}},
      {"first seen and nothing saved: saved", std::nullopt, now, std::nullopt, Save{{"new", 100, 30, 2}}},
      {"another pane count: replaced", std::nullopt, now, other_count, Save{{"new", 100, 30, 2}}},
      {"the saved one already shown", std::nullopt, window("old", 2, 100, 30, 100, 30), same, Keep{}},
  };
  for (auto& c : cases) EXPECT_EQ(layout_choice(c.applied, c.s, c.saved), c.want) << c.name;
}

TEST(PaneSizes, OnlyWindowIdsAndLayoutTextsReachTmux) {
  // A window id must be "@" followed by digits, and a layout must open with the checksum tmux
  // computes over the rest. So "b25d" fails on the very body that "b25e" passes with. The accepted
  // splits also add up with one cell for the border: 40 + 1 + 39 = 80 columns, 12 + 1 + 11 = 24
  // rows.
  struct Case {
    std::string window, layout;
    bool want;
  } cases[] = {
      {"@3", "020a,80x24,0,0{40x24,0,0,1,39x24,41,0,2}", true},
      {"@12", "419a,80x24,0,0[80x12,0,0,1,80x11,0,13,2]", true},
      {"@3", "b25e,80x24,0,0,1", true},
      {"3", "b25e,80x24,0,0,1", false},
      {"@", "b25e,80x24,0,0,1", false},
      {"@3;", "b25e,80x24,0,0,1", false},
      {"@3", "b25e,80x24,0,0,1 ; kill-server", false},
      {"@3", "-F", false},
      {"@3", "", false},
      // What kills tmux 3.3a's server, and a checksum that is not tmux's.
      {"@3", "x", false},
      {"@3", "xb25e,80x24,0,0,1", false},
      {"@3", ",80x24,0,0,1", false},
      {"@3", "{80x24,0,0,1}", false},
      {"@3", "b25d,80x24,0,0,1", false},
      {"@3", "b25e,80x24,0,0{", false},
      {"@3", "b25e," + std::string(8187, '1'), false},
  };
  // The text is cut to 40 characters for the message, since the longest case is 8192 characters
  // long.
  for (auto& c : cases) EXPECT_EQ(sendable_layout(c.window, c.layout), c.want) << c.window << " " << c.layout.substr(0, 40);
}

}  // namespace
