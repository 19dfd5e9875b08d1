// The scroll area, with its rows as children and with only the rows in
// view built: what its handle reports and obeys, the wheel in lines and
// pixels, the thumb's drag and the track's paging, and how many rows a
// frame builds.
#include <gtest/gtest.h>

#include "desktop/kit/scroll.hpp"
#include "desktop/ui/test/testkit.hpp"

namespace kit {
namespace {

using namespace ui;

struct Area {
  test::TestApp t;
  ScrollHandle h;
  int rows = 50;
  bool in_view = false;  // only the rows in view built
  size_t built = 0;      // rows built since the count was last cleared
  std::vector<Point> wheel;
  bool stop = false;
  AppWindow* w = nullptr;

  explicit Area(bool only_in_view = false) : in_view(only_in_view) {
    w = &t.open([this](AppWindow& win) {
      ScrollArea a("area", h);
      a.on_wheel([this](Point d, EventContext& cx) {
        wheel.push_back(d);
        if (stop) cx.stop_propagation();
      });
      auto row = [this](size_t i) {
        built++;
        return div().id(element_id("row", i)).h(px(24)).shrink(0);
      };
      if (in_view)
        a.rows(size_t(rows), [row](size_t i) -> std::optional<Element> { return row(i); }, 24);
      else
        for (int i = 0; i < rows; i++) a.child(row(size_t(i)));
      return div().size(pct(100), pct(100)).text_size(px(16)).child(a.render(win).w(px(300)).h(px(200)));
    }, {800, 600});
  }
  void frame() {
    w->refresh();
    t.run_until_idle();
  }
  void lines(float dy) {
    Rect b = *w->bounds_of("area");
    t.platform.send_scroll(0, {{b.x + 50, b.y + 50}, {0, dy}, {}, false});
    t.run_until_idle();
  }
};

TEST(ScrollArea, HandleReportsObeysAndClamps) {
  for (bool in_view : {false, true}) {
    SCOPED_TRACE(in_view ? "rows in view built" : "rows as children");
    Area a(in_view);
    EXPECT_FLOAT_EQ(a.h.bounds().h, 200);
    EXPECT_FLOAT_EQ(a.h.offset().y, 0);
    EXPECT_FLOAT_EQ(a.h.max_offset().y, 50 * 24 - 200);
    struct Case {
      std::function<void(ScrollHandle&)> ask;
      float offset;
    };
    for (const Case& c : std::vector<Case>{{[](ScrollHandle& h) { h.scroll_to_bottom(); }, 1000},
                                           {[](ScrollHandle& h) { h.scroll_to(120); }, 120},
                                           {[](ScrollHandle& h) { h.scroll_to(5000); }, 1000},
                                           {[](ScrollHandle& h) { h.scroll_to(-3); }, 0},
                                           {[](ScrollHandle& h) { h.scroll_to(300); }, 300},
                                           {[](ScrollHandle& h) { h.scroll_to_top(); }, 0}}) {
      c.ask(a.h);
      a.frame();
      EXPECT_FLOAT_EQ(a.h.offset().y, c.offset);
    }
    // Asked once, applied once: the wheel moves it afterwards.
    a.h.scroll_to_bottom();
    a.frame();
    a.t.scroll("area", {0, 100});
    EXPECT_FLOAT_EQ(a.h.offset().y, 900);
    // The content shrinks under the offset.
    a.rows = 10;
    a.frame();
    EXPECT_FLOAT_EQ(a.h.max_offset().y, 40);
    EXPECT_FLOAT_EQ(a.h.offset().y, 40);
    a.rows = 3;
    a.frame();
    EXPECT_FLOAT_EQ(a.h.max_offset().y, 0);
    EXPECT_FLOAT_EQ(a.h.offset().y, 0);
  }
}

TEST(ScrollArea, WheelInLinesOrPixelsWithItsListenersCalled) {
  for (bool in_view : {false, true}) {
    SCOPED_TRACE(in_view ? "rows in view built" : "rows as children");
    Area a(in_view);
    a.lines(-3);  // three lines of 16 px text at 1.25
    EXPECT_FLOAT_EQ(a.h.offset().y, 60);
    a.t.scroll("area", {0, -15});
    EXPECT_FLOAT_EQ(a.h.offset().y, 75);
    ASSERT_EQ(a.wheel.size(), 2u);
    EXPECT_FLOAT_EQ(a.wheel[0].y, -60);
    EXPECT_FLOAT_EQ(a.wheel[1].y, -15);
    // A listener that stops the wheel keeps the area where it is.
    a.stop = true;
    a.t.scroll("area", {0, -15});
    EXPECT_FLOAT_EQ(a.h.offset().y, 75);
    EXPECT_EQ(a.wheel.size(), 3u);
  }
}

TEST(ScrollArea, ThumbDragsAndTrackPages) {
  for (bool in_view : {false, true}) {
    SCOPED_TRACE(in_view ? "rows in view built" : "rows as children");
    Area a(in_view);
    Rect track = *a.w->bounds_of("thumb");
    EXPECT_FLOAT_EQ(track.w, scroll_thumb_width);
    EXPECT_FLOAT_EQ(track.h, 200);
    EXPECT_FLOAT_EQ(track.x + track.w, a.w->bounds_of("area")->x + 300);
    auto g = scroll_thumb(a.h, track.h);
    ASSERT_TRUE(g);
    EXPECT_NEAR(g->height, 200.0f * 200 / 1200, 0.01);
    EXPECT_FLOAT_EQ(g->top, 0);
    float mid = track.x + 3;
    // Below the thumb: a page down; above it: a page up.
    a.t.press({mid, track.y + 150});
    a.t.release({mid, track.y + 150});
    EXPECT_FLOAT_EQ(a.h.offset().y, 200);
    g = scroll_thumb(a.h, track.h);
    a.t.press({mid, track.y + g->top - 2});
    a.t.release({mid, track.y + g->top - 2});
    EXPECT_FLOAT_EQ(a.h.offset().y, 0);
    // Dragging the thumb by a tenth of its free travel moves a tenth of the way.
    g = scroll_thumb(a.h, track.h);
    float travel = track.h - g->height;
    a.t.press({mid, track.y + g->height / 2});
    a.t.move_to({mid, track.y + g->height / 2 + travel / 10});
    EXPECT_NEAR(a.h.offset().y, 100, 0.01);
    a.t.move_to({mid, track.y + 590});
    EXPECT_FLOAT_EQ(a.h.offset().y, 1000);
    a.t.release({mid, track.y + 590});
    EXPECT_FALSE(a.h.state().dragging);
  }
}

// Of 50,000 rows, a frame builds those in view and a few beside them,
// wherever the area is scrolled; the thumb and the handle see them all.
TEST(ScrollArea, AFrameBuildsOnlyTheRowsInView) {
  Area a(true);
  a.rows = 50000;
  a.frame();
  EXPECT_FLOAT_EQ(a.h.max_offset().y, 50000 * 24 - 200);
  struct Case {
    const char* name;
    std::function<void(ScrollHandle&)> go;
    int first_shown;
  } cases[] = {{"at the top", [](ScrollHandle& h) { h.scroll_to_top(); }, 0},
               {"in the middle", [](ScrollHandle& h) { h.scroll_to(24 * 25000); }, 25000},
               {"at the bottom", [](ScrollHandle& h) { h.scroll_to_bottom(); }, 50000 - 9}};
  for (auto& c : cases) {
    c.go(a.h);
    a.frame();
    a.built = 0;
    a.frame();
    EXPECT_GT(a.built, 8u) << c.name;
    EXPECT_LT(a.built, 30u) << c.name << ": rows built for one frame";
    EXPECT_TRUE(a.w->find(element_id("row", size_t(c.first_shown + 1)))) << c.name;
    EXPECT_FALSE(a.w->find(element_id("row", size_t((c.first_shown + 25000) % 50000)))) << c.name;
  }
  EXPECT_TRUE(scroll_thumb(a.h, 200));
}

}  // namespace
}  // namespace kit
