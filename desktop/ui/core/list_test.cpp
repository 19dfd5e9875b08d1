// Lists that build only the rows in view: what they build, where they
// scroll to, what rows keep while out of view, and rows of their own
// heights that grow, come and go.
#include "desktop/ui/core/list.hpp"

#include <gtest/gtest.h>

#include "desktop/ui/test/testkit.hpp"

namespace ui {
namespace {

constexpr float row_h = 20;

// A window of 400×300 holding a list that fills it.
struct UniformFixture {
  test::TestApp t;
  ScrollHandle handle;
  size_t count = 100000;
  std::optional<float> given = row_h;
  size_t renders = 0;
  std::function<std::optional<Element>(size_t)> row = [this](size_t i) -> std::optional<Element> {
    renders++;
    return div().id(element_id("u", i)).h(px(row_h)).hover([](Style& s) { s.background = Color::hex(0x303030); })
        .child(text("row " + std::to_string(i)));
  };
  AppWindow* w = nullptr;
  UniformFixture() {
    w = &t.open([this](AppWindow& win) {
      ListOptions o;
      o.empty = [] { return text("nothing here").id("empty"); };
      return div().size(pct(100), pct(100)).flex_col().child(
          uniform_list(win, "list", handle, count, row, given, o).grow(1).basis(px(0)).min_h(px(0)));
    }, {400, 300});
  }
  void frame() {
    w->refresh();
    t.run_until_idle();
  }
  Rect list() const { return *w->bounds_of("list"); }
};

TEST(UniformList, BuildsOnlyTheRowsInViewAndReportsTheWholeHeight) {
  UniformFixture f;
  EXPECT_LE(f.handle.rows().built, 300 / 20 + 2 * 4 + 1);
  EXPECT_EQ(f.handle.rows().first, 0u);
  EXPECT_EQ(f.handle.rows().last, 14u);
  EXPECT_FLOAT_EQ(f.handle.max_offset().y, 100000 * row_h - 300);
  EXPECT_FALSE(f.w->find("u-40")) << "far below the view";
  // The wheel: rows further down are built, those above dropped.
  f.t.scroll("list", {0, -2000});
  EXPECT_FLOAT_EQ(f.handle.offset().y, 2000);
  EXPECT_EQ(f.handle.rows().first, 100u);
  ASSERT_TRUE(f.w->find("u-100"));
  EXPECT_FLOAT_EQ(f.w->bounds_of("u-100")->y, f.list().y);
  EXPECT_FALSE(f.w->find("u-0"));
}

TEST(UniformList, ScrollsAnItemIntoViewByStrategy) {
  struct Case {
    size_t item;
    ScrollStrategy how;
    float from, top;  // the offset before, and the row's top in the list after
  } cases[] = {
      {50000, ScrollStrategy::center, 0, 140},
      {99999, ScrollStrategy::center, 0, 280},        // the end: no further than the last row

      {50000, ScrollStrategy::top, 0, 0},
      {500, ScrollStrategy::nearest, 0, 280},         // below: brought up to the bottom
      {500, ScrollStrategy::nearest, 20000, 0},       // above: down to the top
      {1005, ScrollStrategy::nearest, 20000, 100},    // in view already: nothing moves
  };
  for (const Case& c : cases) {
    UniformFixture f;
    f.handle.scroll_to(c.from);
    f.frame();
    f.handle.scroll_to_item(c.item, c.how);
    f.frame();
    std::string id = element_id("u", c.item);
    ASSERT_TRUE(f.w->find(id)) << id;
    EXPECT_NEAR(f.w->bounds_of(id)->y - f.list().y, c.top, 0.5) << id;
    EXPECT_LE(f.handle.rows().first, c.item);
    EXPECT_GE(f.handle.rows().last, c.item);
  }
}

TEST(UniformList, RowHeightIsMeasuredFromTheFirstRow) {
  UniformFixture f;
  f.given.reset();
  f.row = [](size_t i) -> std::optional<Element> { return div().id(element_id("u", i)).p(px(3)).child(text("x")); };
  f.frame();
  float h = f.w->bounds_of("u-0")->h;
  EXPECT_GT(h, 6);
  EXPECT_FLOAT_EQ(f.handle.max_offset().y, 100000 * h - 300);
  EXPECT_FLOAT_EQ(f.w->bounds_of("u-3")->y - f.w->bounds_of("u-2")->y, h);
  EXPECT_LE(f.handle.rows().built, size_t(300 / h) + 2 * 4 + 2);
}

TEST(UniformList, HoverSurvivesScrollingOutAndBack) {
  UniformFixture f;
  f.handle.scroll_to_item(50000, ScrollStrategy::top);
  f.frame();
  ASSERT_TRUE(f.t.hover("u-50000"));
  ASSERT_TRUE(f.w->state("list/u-50000")->hovered);
  f.t.scroll("list", {0, -40 * row_h});
  EXPECT_FALSE(f.w->find("u-50000"));
  f.t.scroll("list", {0, 40 * row_h});
  ASSERT_TRUE(f.w->find("u-50000"));
  EXPECT_TRUE(f.w->find("u-50000")->element->style.background) << "shown hovered again";
  // And the dispatcher knows: the pointer leaving turns it off.
  Rect b = f.list();
  f.t.move_to({b.x + 10, b.y + 100});
  EXPECT_FALSE(f.w->state("list/u-50000")->hovered);
}

TEST(UniformList, FaultyRowsEmptyAndShrinkingCounts) {
  UniformFixture f;
  f.row = [](size_t i) -> std::optional<Element> {
    if (i == 2) throw std::runtime_error("no row");
    if (i == 3) return std::nullopt;
    return div().id(element_id("u", i)).h(px(row_h));
  };
  f.frame();
  EXPECT_FALSE(f.w->find("u-2"));
  EXPECT_FALSE(f.w->find("u-3"));
  EXPECT_FLOAT_EQ(f.w->bounds_of("u-4")->y - f.list().y, 4 * row_h) << "blank rows keep their place";
  // Scrolled near the end, the count shrinks: the offset comes back.
  f.handle.scroll_to_bottom();
  f.frame();
  f.count = 30;
  f.frame();
  EXPECT_FLOAT_EQ(f.handle.offset().y, 30 * row_h - 300);
  ASSERT_TRUE(f.w->find("u-29"));
  f.count = 0;
  f.frame();
  EXPECT_TRUE(f.w->find("empty"));
  EXPECT_FLOAT_EQ(f.handle.offset().y, 0);
}

// 10,000 rows, row i holding 1 + i % 20 lines of 20 px (grown rows more),
// in a window of 400×600.
struct VariableFixture {
  test::TestApp t;
  ListState state{10000, 100};
  std::vector<int> lines;
  AppWindow* w = nullptr;
  VariableFixture() {
    for (int i = 0; i < 10000; i++) lines.push_back(1 + i % 20);
    state.set_follow_bottom(true);
    w = &t.open([this](AppWindow& win) {
      return div().size(pct(100), pct(100)).flex_col().child(
          list(win, "list", state, [this](size_t i) -> std::optional<Element> {
            return div().id(element_id("v", i)).h(px(20 * float(lines[i])));
          }).grow(1).basis(px(0)).min_h(px(0)));
    }, {400, 600});
  }
  void frame() {
    w->refresh();
    t.run_until_idle();
  }
  float top(size_t i) const { return w->bounds_of(element_id("v", i))->y - w->bounds_of("list")->y; }
  void append(size_t n) {
    for (size_t k = 0; k < n; k++) lines.push_back(1 + int(lines.size()) % 20);
    state.splice(state.count(), 0, n);
    frame();
  }
};

TEST(List, ScrollsToARowAndKeepsItWhenRowsAboveGrow) {
  VariableFixture f;
  EXPECT_LE(f.state.handle().rows().built, 20u);
  ScrollHandle h = f.state.handle();
  h.scroll_to_item(9000, ScrollStrategy::top);
  f.frame();
  ASSERT_TRUE(f.w->find("v-9000"));
  EXPECT_NEAR(f.top(9000), 0, 1);
  // A row above the view grows, one in the margin too: the top row stays.
  f.lines[8990] = 40;
  f.state.remeasure(8990);
  f.lines[8998] = 30;
  f.frame();
  EXPECT_NEAR(f.top(9000), 0, 1);
  f.t.scroll("list", {0, 20 * 20 + 30 * 20});
  EXPECT_NEAR(f.top(8998), 0, 1) << "scrolled up by the two rows above";
  // The rows of the view were measured; the others count at the estimate.
  EXPECT_LT(f.state.measured(), 100u);
}

TEST(List, FollowsTheBottomOnlyWhileThere) {
  VariableFixture f;
  ScrollHandle h = f.state.handle();
  h.scroll_to_item(9999, ScrollStrategy::nearest);
  f.frame();
  Rect list = *f.w->bounds_of("list");
  ASSERT_TRUE(f.w->find("v-9999"));
  EXPECT_NEAR(f.top(9999) + f.w->bounds_of("v-9999")->h, list.h, 1);
  f.append(100);
  ASSERT_TRUE(f.w->find("v-10099"));
  EXPECT_NEAR(f.top(10099) + f.w->bounds_of("v-10099")->h, list.h, 1) << "the new last row in view";
  // Scrolled up, rows added at the end move nothing on screen.
  f.t.scroll("list", {0, 2000});
  size_t top = f.state.handle().rows().first;
  std::string id = element_id("v", top);
  float at = f.top(top);
  f.append(100);
  ASSERT_TRUE(f.w->find(id));
  EXPECT_NEAR(f.top(top), at, 0.5);
  // Rows spliced in above the view keep it in place too.
  f.lines.insert(f.lines.begin(), 5, 3);
  f.state.splice(0, 0, 5);
  f.frame();
  std::string moved = element_id("v", top + 5);
  ASSERT_TRUE(f.w->find(moved));
  EXPECT_NEAR(f.top(top + 5), at, 0.5);
}

}  // namespace
}  // namespace ui
