// Flex layout against what CSS flexbox gives for the same boxes.
#include "desktop/ui/core/layout.hpp"

#include <gtest/gtest.h>

#include <random>

#include "desktop/ui/test/testkit.hpp"

namespace ui {
namespace {

// One expected rectangle. The Rect is x, y, w, h in window coordinates, which match the tree's own
// because each tree is placed at the window's top left corner.
struct Box {
  const char* id;
  Rect want;
};

// The tree is a function rather than a finished Element because the view builds its elements anew
// whenever it runs.
struct Case {
  const char* name;
  std::function<Element()> tree;
  std::vector<Box> boxes;
};

// A box with nothing in it has no content size, so its automatic minimum is 0 and it can be shrunk
// away unless a style holds it. The cases below count on that.
Element box(const char* id) { return div().id(id); }

// The expected numbers follow from the flexbox rules by hand. In the margin case, for example, a
// stretched item in a column of 100 with margins of 5 is 100 - 10 = 90 wide, and the column's
// height is 5 + 10 + 5 = 20.
TEST(Layout, MatchesFlexbox) {
  // First case: 300 - 50 - 50 leaves 200 free, shared 1 to 3, so the boxes become 50 + 50 = 100
  // and 50 + 150 = 200. Second case: bases of 400 in a room of 200 are 200 too many; weighted 100
  // to 300 the boxes lose 50 and 150, which leaves 50 and 150.
  std::vector<Case> cases = {
      {"grow shares free space by factor",
       [] { return div().id("r").size(px(300), px(50)).child(box("a").w(px(50)).grow(1)).child(box("b").w(px(50)).grow(3)); },
       {{"a", {0, 0, 100, 50}}, {"b", {100, 0, 200, 50}}}},
      {"shrink weighted by basis",
       [] { return div().id("r").size(px(200), px(10)).child(box("a").basis(px(100))).child(box("b").basis(px(300))); },
       {{"a", {0, 0, 50, 10}}, {"b", {50, 0, 150, 10}}}},
      {"max clamps and the rest is shared again",
       [] {
         // An equal share would be 150 each. The first box is frozen at its maximum of 50, and the
         // 100 it could not take goes to the second, which ends at 250.
         return div().id("r").size(px(300), px(10)).child(box("a").grow(1).max_w(px(50))).child(box("b").grow(1));
       },
       {{"a", {0, 0, 50, 10}}, {"b", {50, 0, 250, 10}}}},
      {"min stops shrinking",
       [] {
         // Both would shrink to 50. The first stops at 80, so the second has to give up 80 of the
         // 100 that are too many and keeps 20.
         return div().id("r").size(px(100), px(10)).child(box("a").w(px(100)).min_w(px(80))).child(box("b").w(px(100)));
       },
       {{"a", {0, 0, 80, 10}}, {"b", {80, 0, 20, 10}}}},
      {"automatic minimum holds content, min-size 0 lets go",
       [] {
         // From a basis of 0 each box would grow to 50. The child of 80 holds the first at 80,
         // while the explicit minimum of 0 lets the second fall to the remaining 20 although its
         // child is as wide.
         return div().id("r").size(px(100), px(10))
             .child(box("a").grow(1).basis(px(0)).child(box("ac").w(px(80))))
             .child(box("b").grow(1).basis(px(0)).min_w(px(0)).child(box("bc").w(px(80))));
       },
       {{"a", {0, 0, 80, 10}}, {"b", {80, 0, 20, 10}}}},
      {"column with padding, gap and percentages",
       [] {
         // Percentages are taken of the content box, 200 - 2 * 10 = 180, so half is 90 both ways.
         // The second box starts at 10 + 90 + 4 = 104, and the first, without a width, stretches
         // to 180.
         return div().id("c").flex_col().size(px(200), px(200)).p(px(10)).gap(4)
             .child(box("a").h(pct(50))).child(box("b").h(px(20)).w(pct(50)));
       },
       {{"a", {10, 10, 180, 90}}, {"b", {10, 104, 90, 20}}}},
      {"justify and align",
       [] {
         // The items take 60 of 100, so the 40 left make two gaps of 20. Centred in a height of
         // 40, an item of 10 starts at 15 and one of 20 at 10; the last overrides the row's
         // alignment and starts at 40 - 10 = 30.
         return div().id("r").size(px(100), px(40)).justify(Justify::space_between).items(Align::center)
             .child(box("a").size(px(20), px(10))).child(box("b").size(px(20), px(20))).child(box("c").size(px(20), px(10)).self_align(Align::end));
       },
       {{"a", {0, 15, 20, 10}}, {"b", {40, 10, 20, 20}}, {"c", {80, 30, 20, 10}}}},
      {"wrap makes lines",
       [] {
         // 60 + 10 + 60 is more than 100, so the second box opens a new line, where 60 + 10 + 30
         // fits exactly. The gap also separates lines: the second starts at 10 + 10 = 20, is as
         // high as its tallest box, and the whole comes to 40.
         return div().id("r").flex_wrap().w(px(100)).gap(10)
             .child(box("a").size(px(60), px(10))).child(box("b").size(px(60), px(20))).child(box("c").size(px(30), px(10)));
       },
       {{"r", {0, 0, 100, 40}}, {"a", {0, 0, 60, 10}}, {"b", {0, 20, 60, 20}}, {"c", {70, 20, 30, 10}}}},
      {"absolute with insets on both sides",
       [] {
         // Insets count from inside the border of 2. The first box starts at 2 + 10 = 12 and is
         // 200 - 4 - 20 = 176 wide; the second ends at 198 and 98, so it starts at 188 and 88.
         return div().id("r").size(px(200), px(100)).border(2, Color{})
             .child(box("a").absolute().left(px(10)).right(px(10)).top(px(5)).h(px(20)))
             .child(box("b").absolute().bottom(px(0)).right(px(0)).size(px(10), px(10)));
       },
       {{"a", {12, 7, 176, 20}}, {"b", {188, 88, 10, 10}}}},
      {"margins and auto height from content",
       [] { return div().id("r").flex_col().w(px(100)).child(box("a").h(px(10)).m(px(5))); },
       {{"r", {0, 0, 100, 20}}, {"a", {5, 5, 90, 10}}}},
      {"a column's item with a height shrinks no further than its content",
       [] {
         // Sharing the 60 that are too many equally would leave 50 each. The first box has a
         // height of 80 but content of 70, so it stops at 70 and the second shrinks to 30.
         return div().id("c").flex_col().size(px(10), px(100))
             .child(box("a").h(px(80)).child(box("ac").h(px(70))))
             .child(box("b").h(px(80)));
       },
       {{"a", {0, 0, 10, 70}}, {"b", {0, 70, 10, 30}}}},
      {"rem follows the subtree's size",
       [] { return div().id("r").size(px(400), px(10)).rem_size(10).child(box("a").w(rems(3))); },
       {{"a", {0, 0, 30, 10}}}},
  };
  // Each case gets an app of its own, so no element state carries over. The view refers to the
  // case by reference, and the app is gone before the loop moves on.
  for (auto& c : cases) {
    test::TestApp t;
    // Aligning to the start keeps the window from stretching the tree to its full height. The
    // cases with an automatic height would otherwise measure the window and not their content.
    auto& w = t.open([&](AppWindow&) { return div().size(pct(100), pct(100)).items(Align::start).child(c.tree()); });
    for (auto& b : c.boxes) {
      auto r = w.bounds_of(b.id);
      // An element that was not found has no bounds to read, so this must stop the test before the
      // dereferences below. It also ends the remaining cases.
      ASSERT_TRUE(r) << c.name << ": " << b.id;
      EXPECT_NEAR(r->x, b.want.x, 0.01) << c.name << ": " << b.id;
      EXPECT_NEAR(r->y, b.want.y, 0.01) << c.name << ": " << b.id;
      EXPECT_NEAR(r->w, b.want.w, 0.01) << c.name << ": " << b.id;
      EXPECT_NEAR(r->h, b.want.h, 0.01) << c.name << ": " << b.id;
    }
  }
}

TEST(Layout, TextIsMeasuredAndWraps) {
  test::TestApp t;
  std::string words = "the quick brown fox jumps over the lazy dog";
  auto& w = t.open([&](AppWindow&) {
    // Without the alignment to the start the short text would be stretched to the column's 120,
    // and its width would say nothing about its glyphs.
    return div().flex_col().w(px(120)).items(Align::start)
        .child(text(words).id("wrapped").w(px(120)))
        .child(text("short").id("short"));
  });
  auto wrapped = w.bounds_of("wrapped"), shrt = w.bounds_of("short");
  ASSERT_TRUE(wrapped && shrt);
  // The short text is one line high, which makes its height the measure of a line without naming a
  // font size.
  EXPECT_GT(wrapped->h, 2 * shrt->h - 0.01) << "several lines";
  EXPECT_GT(shrt->w, 20);
  EXPECT_LT(shrt->w, 80) << "a short text is as wide as its glyphs";
  // The column has no gap or padding, so the second text begins exactly where the wrapped one
  // ends. A height measured at another width than the final one would show here.
  EXPECT_NEAR(shrt->y, wrapped->h, 0.01);
}

// A row's text item shrinks to its longest word, as CSS's automatic
// minimum does, and wraps in the room it is left: directly in a row, inside
// a box of a row, or beside a fixed item.
TEST(Layout, TextInARowWrapsInsideAFixedColumn) {
  std::string words = "the quick brown fox jumps over the lazy dog twice";
  struct Shape {
    const char* name;
    std::function<Element()> row;
    float right;  // where the text must end by
  };
  // The column is 120 wide. Padding of 10 makes the text end by 110; beside the cell it starts at
  // 20 + 4 = 24 and has 96 left before 120.
  std::vector<Shape> shapes = {
      {"text in a padded row", [&] { return div().p(px(10)).child(text(words).id("t")); }, 110},
      {"text in a box of a row", [&] { return div().child(div().child(text(words).id("t"))); }, 120},
      {"text beside a fixed cell", [&] { return div().gap(4).child(box("cell").w(px(20)).shrink(0)).child(text(words).id("t")); }, 120},
  };
  for (auto& sh : shapes) {
    test::TestApp t;
    // The row under test sits in a column of fixed width, and a one-letter text below it supplies
    // the height of a single line for comparison.
    auto& w = t.open([&](AppWindow&) {
      return div().size(pct(100), pct(100)).items(Align::start).child(div().flex_col().w(px(120)).child(sh.row()).child(text("x").id("line")));
    });
    auto r = w.bounds_of("t"), line = w.bounds_of("line");
    ASSERT_TRUE(r && line) << sh.name;
    EXPECT_LE(r->x + r->w, sh.right + 0.01) << sh.name;
    EXPECT_GT(r->h, 2 * line->h - 0.01) << sh.name << ": several lines";
  }
  // A word longer than the room is not cut: it overflows, as in CSS.
  test::TestApp t;
  // The same word is laid out twice, once in a box of 30 and once with the window's room. Equal
  // widths show that the narrow box neither cut nor wrapped it.
  auto& w = t.open([&](AppWindow&) {
    return div().size(pct(100), pct(100)).items(Align::start)
        .child(div().w(px(30)).child(text("unbreakable_long_word").id("word")))
        .child(text("unbreakable_long_word").id("free"));
  });
  auto word = w.bounds_of("word"), free = w.bounds_of("free");
  ASSERT_TRUE(word && free);
  EXPECT_NEAR(word->w, free->w, 0.01);
}

// A column's item that does not stretch (centred, say) is as wide as its
// text but no wider than the column or its own maximum, and is measured at
// that width: the next item comes after all of its lines, not over them.
TEST(Layout, ACentredTextInAColumnWrapsWithinItAndPushesWhatFollows) {
  std::string words = "the quick brown fox jumps over the lazy dog and once more over the lazy dog";
  struct Shape {
    const char* name;
    std::function<Element()> column;
    float width;  // the room the text has
  };
  // The shapes differ in where the limit on the text's width comes from: the column, the text
  // itself, or a box around it.
  std::vector<Shape> shapes = {
      {"in a column of fixed width",
       [&] { return div().flex_col().w(px(120)).items(Align::center).child(text(words).id("t")).child(box("next").size(px(20), px(10))); },
       120},
      {"with a maximum of its own",
       [&] {
         return div().flex_col().items(Align::center).child(text(words).id("t").max_w(px(100)))
             .child(box("next").size(px(20), px(10)));
       },
       100},
      {"inside a padded box with a maximum of its own",
       [&] {
         // The maximum of 120 includes the box's padding, so 120 - 2 * 10 = 100 is left for the
         // text.
         return div().flex_col().items(Align::start)
             .child(div().max_w(px(120)).p(px(10)).child(text(words).id("t")))
             .child(box("next").size(px(20), px(10)));
       },
       100},
      {"inside a centred box of a fixed column",
       [&] {
         // The inner column has no width of its own. The limit of 140 has to reach the text
         // through it.
         return div().flex_col().w(px(140)).items(Align::center)
             .child(div().flex_col().items(Align::center).child(text(words).id("t")).child(box("next").size(px(20), px(10))));
       },
       140},
  };
  for (auto& sh : shapes) {
    test::TestApp t;
    auto& w = t.open([&](AppWindow&) { return div().size(pct(100), pct(100)).items(Align::start).child(sh.column()); });
    auto r = w.bounds_of("t"), next = w.bounds_of("next");
    ASSERT_TRUE(r && next) << sh.name;
    EXPECT_LE(r->w, sh.width + 0.01) << sh.name;
    // A fixed floor here, since these trees hold no single line to compare with. The text has to
    // be higher than it in every shape.
    EXPECT_GT(r->h, 40) << sh.name << ": several lines";
    EXPECT_GE(next->y, r->y + r->h - 0.01) << sh.name << ": the next item follows every line";
  }
}

TEST(Layout, ScrollContainerShiftsChildrenAndClampsOffset) {
  test::TestApp t;
  // The two boxes are 160 high in a view of 100, which leaves 60 to scroll. Without shrink(0) the
  // empty boxes would shrink to 50 each and nothing would be left to scroll.
  auto& w = t.open([](AppWindow&) {
    return div().items(Align::start).child(div().id("list").flex_col().overflow_scroll().size(px(100), px(100))
        .child(box("a").h(px(80)).shrink(0)).child(box("b").h(px(80)).shrink(0)));
  });
  EXPECT_NEAR(w.bounds_of("b")->y, 80, 0.01);
  // A negative delta moves the content up: the offset becomes 50 and the second box is drawn at 80
  // - 50 = 30.
  t.scroll("list", {0, -50});
  EXPECT_NEAR(w.bounds_of("b")->y, 30, 0.01);
  // This asks for far more than is left. The offset stops at 60, so the box is drawn at 80 - 60 =
  // 20.
  t.scroll("list", {0, -500});
  EXPECT_NEAR(w.bounds_of("b")->y, 20, 0.01) << "no further than the content's end";
}

TEST(Layout, ScrollToItemBringsAChildOfAnyScrollContainerIntoView) {
  test::TestApp t;
  ScrollHandle h;
  auto& w = t.open([&](AppWindow&) {
    // Row i starts at 10 + 40 * i in the content, because the padding comes before the first row.
    // The expected positions below are that minus the offset.
    Element list = div().id("list").flex_col().overflow_scroll().size(px(100), px(100)).p(px(10)).track_scroll(h);
    for (int i = 0; i < 10; i++) list.child(div().id("row" + std::to_string(i)).w(px(80)).h(px(40)).shrink(0));
    return div().items(Align::start).child(std::move(list));
  });
  // The order matters, since each entry starts from the offset the one before left. Row 4 at the
  // top gives 170 - 160 = 10, and row 0 brings the offset back to 0. Row 1 then lies from 50 to
  // 90, in view. Row 2 would end at 130, so the offset becomes 30. Row 5, at 210, is centred by an
  // offset of 180, its middle at 50.
  struct Case {
    size_t item;
    ScrollStrategy how;
    float row_top;  // where the row is drawn after
  } cases[] = {
      {4, ScrollStrategy::top, 10},      // at the top of the content, below the padding
      {0, ScrollStrategy::nearest, 10},  // back up to the first
      {1, ScrollStrategy::nearest, 50},  // in view already: no move
      {2, ScrollStrategy::nearest, 60},  // just enough to show it whole
      {5, ScrollStrategy::center, 30},
  };
  for (auto& c : cases) {
    // The row's place is read after a new frame has run, because the request takes effect when the
    // list is laid out again.
    h.scroll_to_item(c.item, c.how);
    w.refresh();
    t.run_until_idle();
    EXPECT_NEAR(w.bounds_of("row" + std::to_string(c.item))->y, c.row_top, 0.01) << c.item;
  }
  // Row 9 starts at 370, so showing it below the padding would need an offset of 360. That is past
  // the end of the content, and the offset stops at the maximum.
  h.scroll_to_item(9, ScrollStrategy::top);
  w.refresh();
  t.run_until_idle();
  EXPECT_EQ(h.offset().y, h.max_offset().y) << "no further than the content goes";
  float before = h.offset().y;
  h.scroll_to_item(42, ScrollStrategy::top);
  w.refresh();
  t.run_until_idle();
  EXPECT_EQ(h.offset().y, before) << "no such child: the offset stays";
}

// Counts how often the engine asks it for a size.
struct Counted final : CustomElement {
  // Adds up over all frames and passes for as long as the object lives, so a test compares it
  // before and after or starts with a new object.
  int asked = 0;
  Size request_layout(const LayoutInput& in, TextSystem&) override {
    asked++;
    // Takes the width it is offered and falls back to 40 when none is given. The height is 20
    // either way.
    return {in.width.value_or(40), 20};
  }
  void paint(const Rect&, PaintContext&) override {}
};

// Splits inside splits, as a pane area nests them: each container fills its
// slot without a minimum of its own, so every level asks what its content
// needs. However deep the nesting, a leaf is asked for its size a few times.
TEST(Layout, NestedSplitsAskEachLeafAFewTimesWhateverTheDepth) {
  for (int depth : {4, 12}) {
    std::vector<std::shared_ptr<Counted>> leaves;
    // Builds a binary tree of splits that switch between rows and columns at each level. Every
    // leaf gets a counter of its own, so one leaf asked too often cannot hide behind the others.
    std::function<Element(int, bool)> split = [&](int d, bool down) -> Element {
      if (d == 0) {
        leaves.push_back(std::make_shared<Counted>());
        return custom(leaves.back()).size(pct(100), pct(100));
      }
      Element e = div().size(pct(100), pct(100));
      if (down) e.flex_col();
      for (int i = 0; i < 2; i++) {
        if (i) e.child(down ? box("divider").h(px(4)) : box("divider").w(px(4)));
        // The slot has minimums of 0 but its content does not. Finding what the content needs
        // therefore goes down the whole subtree, and repeating that at each level would double the
        // work per level.
        e.child(div().flex_col().grow(1).shrink(1).basis(pct(50)).min_w(px(0)).min_h(px(0)).overflow_hidden()
                    .child(split(d - 1, !down)));
      }
      return e;
    };
    test::TestApp t;
    t.open([&](AppWindow&) {
      // The view may run more than once. Without the clearing, leaves of an earlier tree would
      // stay in the list and the count below would be wrong.
      leaves.clear();
      return div().flex_col().size(pct(100), pct(100)).child(split(depth, true));
    });
    // Each level doubles the leaves: 16 at depth 4 and 4096 at depth 12. The limit on questions
    // per leaf is the same for both, which is what rules out growth with depth.
    ASSERT_EQ(leaves.size(), std::size_t(1) << depth);
    for (auto& leaf : leaves) EXPECT_LE(leaf->asked, 4) << "depth " << depth;
  }
}

TEST(Layout, AKeyedSubtreeKeepsItsLayoutWhileKeyStyleAndRoomStay) {
  test::TestApp t;
  // The probe is shared by all frames, so a rise in its count tells that the subtree around it was
  // laid out and not taken from the cache.
  auto probe = std::make_shared<Counted>();
  std::string key = "k1";
  float width = 200, pad = 4;
  int extra = 0;
  auto& w = t.open([&](AppWindow&) {
    // The view reads the key, the padding and the number of extra children by reference, so
    // changing a variable changes the next frame.
    Element keyed = div().id("keyed").flex_col().p(px(pad)).layout_key(key)
                        .child(div().id("inner").flex_row().child(custom(probe).id("probe").grow(1)));
    for (int i = 0; i < extra; i++) keyed.child(box("extra").h(px(5)));
    return div().flex_col().items(Align::start).child(box("above").h(px(30))).child(std::move(keyed).w(px(width)));
  });
  // Runs one more frame and tells whether the probe was asked for its size in it.
  auto relayout = [&] {
    int before = probe->asked;
    w.refresh();
    t.run_until_idle();
    return probe->asked > before;
  };
  ASSERT_TRUE(w.bounds_of("probe"));
  EXPECT_FALSE(relayout()) << "the same frame again";
  // The padding of 4 gives x; the box of 30 above plus the padding gives y = 34; the width is 200
  // - 2 * 4 = 192.
  EXPECT_NEAR(w.bounds_of("probe")->x, 4, 0.01) << "positions restored, in window coordinates";
  EXPECT_NEAR(w.bounds_of("probe")->y, 34, 0.01);
  EXPECT_NEAR(w.bounds_of("probe")->w, 192, 0.01);
  // The changes are not undone, so each step adds to those before it. The checks after the loop
  // rely on the final width of 150, padding of 8 and one extra child.
  struct Step {
    const char* what;
    std::function<void()> change;
  } steps[] = {
      {"a new width", [&] { width = 150; }},
      {"a new key", [&] { key = "k2"; }},
      {"the element's own padding", [&] { pad = 8; }},
      {"another child under the same key", [&] { extra = 1; }},
  };
  for (const Step& s : steps) {
    s.change();
    EXPECT_TRUE(relayout()) << s.what;
    // The second frame shows that the changed layout was itself kept, and that the change did not
    // merely switch reuse off.
    EXPECT_FALSE(relayout()) << s.what << ", then the same again";
  }
  EXPECT_NEAR(w.bounds_of("probe")->w, 150 - 16, 0.01);
  // Padding of 8 on both sides, the probe's 20 and the extra child's 5. The extra child counts
  // although the key did not change with it.
  EXPECT_NEAR(w.bounds_of("keyed")->h, 16 + 20 + 5, 0.01);
}

// A subtree that reuses its layout is laid out afresh when anything its
// layout reads changes (its texts, their fonts and colours, the room it
// gets, the rem it is measured in) and only then.
TEST(Layout, AReusedLayoutIsDroppedWhenContentRoomColourOrScaleChange) {
  test::TestApp t;
  std::string label = "Compose";
  float width = 300, rem = 16, label_px = 12;
  Color colour{0.8f, 0.8f, 0.8f, 1};
  bool with_probe = false;
  auto probe = std::make_shared<Counted>();
  auto& w = t.open([&](AppWindow&) {
    // This subtree has no key given by the view. What it was laid out from has to tell by itself
    // whether the layout still holds.
    Element header = div().id("header").flex_row().items(Align::center).h(px(28)).gap(8).p(rems(0.5f)).reuse_layout()
                         .child(div().id("left").flex_row().items(Align::center).grow().min_w(px(0))
                                    .child(text("a title that may be cut").id("title").ellipsis().min_w(px(0))))
                         .child(div().id("right").flex_row().items(Align::center).shrink(0)
                                    .child(div().id("chip").text_color(colour).text_size(px(label_px))
                                               .child(text(label).id("label").no_wrap())));
    if (with_probe) header.child(custom(probe).id("probe"));
    return div().rem_size(rem).flex_col().items(Align::start).child(std::move(header).w(px(width)));
  });
  // The first take empties the count of whatever earlier frames added, so the second reports on
  // this one refresh.
  auto fresh = [&] {
    w.layout_cache().take_fresh();
    w.refresh();
    t.run_until_idle();
    return w.layout_cache().take_fresh() > 0;
  };
  auto label_colour = [&] {
    for (const FrameNode& n : w.nodes())
      if (n.element->id_ == "label" && n.element->shaped) return n.element->shaped->runs.at(0).color;
    // The lambda returns a value, so a fatal assertion cannot be used in it. It records the
    // failure and returns a colour that the caller can compare.
    ADD_FAILURE() << "no shaped label";
    return Color{};
  };
  ASSERT_TRUE(w.bounds_of("label"));
  EXPECT_FALSE(fresh()) << "the same frame again";
  Rect kept = *w.bounds_of("label");
  // The left part grows and pushes the label to the right end of a header 300 wide, so a label
  // past the middle has kept its place in the window and not one relative to its parent.
  EXPECT_GT(kept.x, 150) << "positions restored, in window coordinates";
  struct Step {
    const char* what;
    std::function<void()> change;
  } steps[] = {
      {"a new width", [&] { width = 260; }},
      {"another text", [&] { label = "✎ Compose now"; }},
      {"another text size", [&] { label_px = 14; }},
      {"another colour of the theme", [&] { colour = {0.2f, 0.4f, 0.9f, 1}; }},
      {"another scale", [&] { rem = 20; }},
  };
  for (const Step& s : steps) {
    Rect before = *w.bounds_of("label");
    s.change();
    EXPECT_TRUE(fresh()) << s.what;
    EXPECT_FALSE(fresh()) << s.what << ", then the same again";
    // The step is recognised by its description, so a new wording without this word would silently
    // skip the checks below.
    if (std::string_view(s.what).find("colour") != std::string_view::npos) {
      EXPECT_EQ(label_colour().b, 0.9f) << "the shaped text carries the new colour";
      Rect now = *w.bounds_of("label");
      EXPECT_TRUE(now.x == before.x && now.y == before.y && now.w == before.w && now.h == before.h)
          << "a colour moves nothing";
    }
  }
  EXPECT_NEAR(w.bounds_of("header")->w, 260, 0.01);
  // 0.5 * 20 = 10, with the rem from the last step.
  EXPECT_NEAR(w.bounds_of("title")->x, 10, 0.01) << "padding of 0.5 rem at 20 px";
  // What lays itself out is asked every time.
  with_probe = true;
  fresh();
  // The frame before this brought the probe into the tree, which is a change in itself. Counting
  // from here on leaves a frame in which nothing changed.
  int asked = probe->asked;
  fresh();
  EXPECT_GT(probe->asked, asked);
}

// Trees of rows and columns, texts that wrap or are cut, laid out frame
// after frame with some subtrees reusing their layouts while the tree
// changes under them: every box and line is as a layout from nothing
// gives it.
TEST(Layout, ReusedLayoutsMatchAFreshLayoutOfRandomTrees) {
  test::TestApp t;
  TextSystem& text_system = t.app.text();
  const char* words[] = {"a", "pane", "header", "✎", "Compose", "session › main", "wrapping words here", ""};
  // The things a frame may change. Each seed concerns one aspect, so texts, colours or the
  // neighbour can change while the shape of the tree stays.
  struct Knobs {
    float width = 400, rem = 16;
    unsigned text_seed = 0, colour_seed = 0, beside_seed = 0;
  };
  // The same tree for the same seed and knobs; `reuse` marks the subtrees
  // that reuse their layouts.
  auto build = [&](unsigned seed, const Knobs& k, bool reuse) {
    // Separate generators keep the draws apart: a new text seed changes the words but not the
    // sequence that decides the boxes.
    std::mt19937 shape(seed), texts(seed ^ k.text_seed), colours(seed ^ k.colour_seed);
    auto pick = [&](std::mt19937& r, int n) { return int(r() % unsigned(n)); };
    std::function<Element(int)> node = [&](int depth) -> Element {
      if (depth == 0 || pick(shape, 4) == 0) {
        Element t = text(std::string(words[pick(texts, 8)]) + " " + words[pick(texts, 8)]);
        t.text_size(px(float(10 + pick(shape, 6)))).font("Geist");
        t.text_color({float(pick(colours, 4)) / 4, 0.5f, 0.5f, 1});
        switch (pick(shape, 4)) {
          case 0: t.no_wrap(); break;
          case 1: t.ellipsis().min_w(px(0)); break;
          default: break;
        }
        return t;
      }
      Element d = div();
      if (pick(shape, 2)) d.flex_col();
      Align aligns[] = {Align::start, Align::end, Align::center, Align::stretch};
      Justify justs[] = {Justify::start, Justify::end, Justify::center, Justify::space_between};
      d.items(aligns[pick(shape, 4)]).justify(justs[pick(shape, 4)]).gap(float(pick(shape, 3) * 3));
      if (pick(shape, 3) == 0) d.p(rems(0.25f * float(pick(shape, 3))));
      if (pick(shape, 4) == 0) d.flex_wrap();
      if (pick(shape, 3) == 0) d.grow();
      if (pick(shape, 4) == 0) d.shrink(0);
      if (pick(shape, 4) == 0) d.min_w(px(0));
      if (pick(shape, 5) == 0) d.w(pct(float(30 + pick(shape, 60))));
      if (pick(shape, 5) == 0) d.h(px(float(20 + pick(shape, 40))));
      if (pick(shape, 6) == 0) d.max_w(px(float(60 + pick(shape, 200))));
      // An absolute child takes no room among the others, yet its place depends on the parent's
      // final size, so a reused layout must restore it as well.
      if (pick(shape, 6) == 0) d.child(div().absolute().top(px(2)).right(pct(10)).w(px(8)).h(px(8)));
      int n = 1 + pick(shape, 4);
      for (int i = 0; i < n; i++) d.child(node(depth - 1));
      // The draw has to come before the test of reuse. The other way round it would be skipped
      // when reuse is off, every later draw would shift, and the two trees would no longer have
      // the same shape.
      if (pick(shape, 3) == 0 && reuse) d.reuse_layout();
      return d;
    };
    // A text beside the tree changes what room the tree gets while nothing
    // in it changes.
    return div().rem_size(k.rem).w(px(k.width)).child(node(4)).child(text(words[k.beside_seed % 8]).font("Geist"));
  };
  // Compares two trees node by node without a tolerance, since a kept layout has to give the very
  // same numbers. The lambda receives itself as an argument because it cannot name itself, and the
  // path it builds points to the node that differs.
  auto same = [](const Element& a, const Element& b, const std::string& at, auto& self) -> void {
    ASSERT_EQ(a.children.size(), b.children.size()) << at;
    EXPECT_EQ(a.bounds.x, b.bounds.x) << at;
    EXPECT_EQ(a.bounds.y, b.bounds.y) << at;
    EXPECT_EQ(a.bounds.w, b.bounds.w) << at;
    EXPECT_EQ(a.bounds.h, b.bounds.h) << at;
    EXPECT_EQ(a.content_size.w, b.content_size.w) << at;
    EXPECT_EQ(a.content_size.h, b.content_size.h) << at;
    EXPECT_EQ(a.line_height, b.line_height) << at;
    EXPECT_EQ(a.font_size, b.font_size) << at;
    ASSERT_EQ(bool(a.shaped), bool(b.shaped)) << at;
    if (a.shaped) {
      EXPECT_EQ(a.shaped->text, b.shaped->text) << at;
      EXPECT_EQ(a.shaped->width, b.shaped->width) << at;
      // The colour does not affect any size, so a kept line with an old colour would pass all the
      // checks above.
      EXPECT_EQ(a.shaped->runs.at(0).color, b.shaped->runs.at(0).color) << at;
    }
    ASSERT_EQ(a.wrapped.size(), b.wrapped.size()) << at;
    for (size_t i = 0; i < a.wrapped.size(); i++) {
      EXPECT_EQ(a.wrapped[i].start, b.wrapped[i].start) << at;
      EXPECT_EQ(a.wrapped[i].end, b.wrapped[i].end) << at;
      EXPECT_EQ(a.wrapped[i].line->runs.at(0).color, b.wrapped[i].line->runs.at(0).color) << at;
    }
    for (size_t i = 0; i < a.children.size(); i++) self(a.children[i], b.children[i], at + "/" + std::to_string(i), self);
  };
  const float widths[] = {400, 260, 180};
  for (unsigned seed = 1; seed <= 400; seed++) {
    // The cache lives through all frames of a seed and is new for the next, so a tree can find
    // only layouts of its own earlier frames.
    LayoutCache cache;
    std::mt19937 steps(seed * 7919);
    Knobs k;
    for (int frame = 0; frame < 16; frame++) {
      // Most frames change one thing, some nothing; widths come back, so
      // that kept layouts are found again among fresh ones.
      switch (steps() % 8) {
        case 0: k.width = float(120 + steps() % 500); break;
        case 1: k.text_seed = unsigned(steps()); break;
        case 2: k.colour_seed = unsigned(steps()); break;
        case 3: k.rem = float(12 + steps() % 8); break;
        // Three fixed widths come up again and again, whereas the random widths of the first case
        // rarely repeat.
        case 4: case 5: k.width = widths[steps() % 3]; break;
        case 6: k.beside_seed = unsigned(steps()); break;
        default: break;
      }
      // Both trees come from the same seed and knobs and differ in the reuse marks alone. The
      // second is laid out without a cache and serves as the reference.
      Element reused = build(seed, k, true), full = build(seed, k, false);
      layout_tree(reused, {k.width, 2000}, text_system, 16, &cache);
      // Has to follow every layout, as it marks the end of a frame for the cache and lets entries
      // that went unused be dropped.
      cache.finish_frame();
      layout_tree(full, {k.width, 2000}, text_system, 16);
      same(reused, full, "seed " + std::to_string(seed) + " frame " + std::to_string(frame), same);
      // Stops at the first frame that differs. A fatal assertion inside the comparison leaves just
      // that call, so the loop has to look for failures itself.
      if (HasFatalFailure() || HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace ui
