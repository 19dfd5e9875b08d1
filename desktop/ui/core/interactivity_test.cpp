// The pointer through the interactivity units of a frame: the order of
// capture and bubble, hover entering and leaving, drags and drops, presses
// and releases outside an element, and click counts.
#include "desktop/ui/core/interactivity.hpp"

#include <gtest/gtest.h>

#include "desktop/ui/core/window.hpp"
#include "desktop/ui/test/testkit.hpp"

namespace ui {
namespace {

using InteractivityTestLog = std::vector<std::string>;

// root > card > button, each logging its listeners as "<phase> <id>".
struct Nested {
  test::TestApp t;
  InteractivityTestLog log;
  std::string stop;  // "<phase> <id>" that stops the event
  AppWindow* w = nullptr;

  // The listeners keep this pointer, so a Nested must stay where it was built and not be copied or
  // moved.
  Nested() {
    w = &t.open([this](AppWindow&) {
      auto node = [this](const char* id) {
        auto listen = [this, id](const char* what) {
          return [this, id, what](const MouseEvent&, EventContext& cx) {
            std::string entry = std::string(what) + " " + id;
            // Logged before the stop is tested, so the listener that stops the event is itself in
            // the log.
            log.push_back(entry);
            if (entry == stop) cx.stop_propagation();
          };
        };
        // Nothing listens to the bubble phase of the release, so in the log the clicks follow
        // straight after up-capture.
        return div().id(id)
            .on_mouse(PointerEvent::down, Phase::capture, listen("capture"))
            .on_mouse(PointerEvent::down, Phase::bubble, listen("bubble"))
            .on_mouse(PointerEvent::up, Phase::capture, listen("up-capture"))
            .on_click(listen("click"));
      };
      return node("root").size(pct(100), pct(100)).p(px(40))
          .child(node("card").p(px(40)).child(node("button").size(px(100), px(40))));
    });
  }
};

// Press, release and click are walked separately, and a stop ends only its own walk. Stopping at
// "capture card" also cancels the whole bubble of the press, yet the release and all three clicks
// still come. Stopping at "up-capture root" hides the release from card and button but not the
// click.
TEST(Pointer, CaptureFromTheRootThenBubbleBackAndAStopEndsEither) {
  struct Case {
    const char* stop;
    InteractivityTestLog want;
  } cases[] = {
      {"", {"capture root", "capture card", "capture button", "bubble button", "bubble card", "bubble root", "up-capture root",
            "up-capture card", "up-capture button", "click button", "click card", "click root"}},
      {"capture card", {"capture root", "capture card", "up-capture root", "up-capture card", "up-capture button",
                        "click button", "click card", "click root"}},
      {"bubble button", {"capture root", "capture card", "capture button", "bubble button", "up-capture root",
                         "up-capture card", "up-capture button", "click button", "click card", "click root"}},
      {"up-capture root", {"capture root", "capture card", "capture button", "bubble button", "bubble card", "bubble root",
                           "up-capture root", "click button", "click card", "click root"}},
      {"click card", {"capture root", "capture card", "capture button", "bubble button", "bubble card", "bubble root",
                      "up-capture root", "up-capture card", "up-capture button", "click button", "click card"}},
  };
  for (const Case& c : cases) {
    // A fixture for each case, so neither the log nor the click count carries over.
    Nested n;
    n.stop = c.stop;
    n.t.click("button");
    EXPECT_EQ(n.log, c.want) << "stopped at " << c.stop;
  }
}

// The press lands in a and the release in b. Only row holds both points, so it alone is clicked.
TEST(Pointer, AClickReachesOnlyWhatThePressAndTheReleaseShare) {
  test::TestApp t;
  InteractivityTestLog log;
  auto clicked = [&](const char* id) { return [&log, id](const MouseEvent&, EventContext&) { log.push_back(id); }; };
  auto& w = t.open([&](AppWindow&) {
    return div().id("row").flex_row().gap(10).on_click(clicked("row"))
        .child(div().id("a").size(px(50), px(50)).on_click(clicked("a")))
        .child(div().id("b").size(px(50), px(50)).on_click(clicked("b")));
  });
  Rect a = *w.bounds_of("a"), b = *w.bounds_of("b");
  t.move_to({a.x + 5, a.y + 5});
  t.press({a.x + 5, a.y + 5});
  t.move_to({b.x + 5, b.y + 5});
  t.release({b.x + 5, b.y + 5});
  EXPECT_EQ(log, InteractivityTestLog{"row"});
}

TEST(Pointer, HoverEntersFromTheRootAndLeavesWhatThePointerLeft) {
  test::TestApp t;
  InteractivityTestLog log;
  auto hover = [&](const char* id) {
    return [&log, id](bool in, EventContext&) { log.push_back(std::string(in ? "enter " : "leave ") + id); };
  };
  auto& w = t.open([&](AppWindow&) {
    return div().flex_col().gap(10)
        .child(div().id("outer").p(px(20)).on_hover(hover("outer")).child(div().id("inner").size(px(40), px(20)).on_hover(hover("inner"))))
        .child(div().id("other").size(px(40), px(20)).on_hover(hover("other")));
  });
  Rect outer = *w.bounds_of("outer");
  t.hover("inner");
  EXPECT_EQ(log, (InteractivityTestLog{"enter outer", "enter inner"}));
  // Two pixels in lies within outer's padding of 20, so the pointer leaves inner while staying in
  // outer.
  t.move_to({outer.x + 2, outer.y + 2});
  EXPECT_EQ(log.back(), "leave inner");
  t.hover("inner");
  // The second call repeats the same target; the four entries so far are two enters, one leave and
  // one enter again.
  t.hover("inner");
  EXPECT_EQ(log.size(), 4u) << "moving within an element enters nothing again";
  t.hover("other");
  // Leaving runs from the root inwards too: outer is told before inner, and both before other is
  // entered.
  EXPECT_EQ(log, (InteractivityTestLog{"enter outer", "enter inner", "leave inner", "enter inner", "leave outer", "leave inner", "enter other"}));
  t.platform.send_pointer(0, {PointerEvent::leave, MouseButton::left, {-1, -1}});
  t.run_until_idle();
  EXPECT_EQ(log.back(), "leave other") << "leaving the window leaves everything";
}

// Rows are 20 high with no gap, so the new row moves a into the place b had. The pointer has not
// moved, and b keeps its hover until the next pointer event compares what lies under it.
TEST(Pointer, HoverFollowsItsElementsWhenAFrameMovesThem) {
  test::TestApp t;
  bool inserted = false;
  auto& w = t.open([&](AppWindow&) {
    auto row = [](const char* id) {
      return div().id(id).size(px(80), px(20)).hover([](Style& s) { s.background = Color::hex(0xff0000); });
    };
    auto list = div().flex_col();
    if (inserted) list.child(row("new"));
    return list.child(row("a")).child(row("b"));
  });
  // The rows set a background only in their hover style, so having one at all means the hover
  // style was applied to the element in this frame.
  auto hovered = [&](const char* id) { return w.find(id)->element->style.background.has_value(); };
  t.hover("b");
  inserted = true;
  w.refresh();
  t.run_until_idle();
  EXPECT_TRUE(hovered("b")) << "still under the pointer as far as anything knows";
  t.hover("a");
  EXPECT_TRUE(hovered("a"));
  EXPECT_FALSE(hovered("b")) << "left, though a frame moved it";
  EXPECT_FALSE(hovered("new"));
}

// Drags are matched by the exact type of their value, so this one reaches only the listeners
// registered for it.
struct InteractivityTestCard {
  std::string name;
};

// A source with a pressed style beside a box that takes cards, holding a
// smaller one that takes them too.
struct DragFixture {
  test::TestApp t;
  InteractivityTestLog log;
  AppWindow* w = nullptr;
  DragFixture() {
    auto drop = [this](const char* id) {
      return [this, id](const InteractivityTestCard& c, EventContext&) { log.push_back(c.name + " on " + id); };
    };
    // The drop helper is captured by value because the builder runs again for later frames, when
    // the constructor's locals are gone.
    w = &t.open([this, drop](AppWindow&) {
      return div().id("root").flex_row().gap(20).on_mouse_up_out([this](const MouseEvent&, EventContext& cx) {
            // Whether a drag is under way is read inside the listener, which shows if outside
            // listeners run before or after the drag is ended.
            log.push_back(std::string("up outside, dragging ") + (cx.window.dragging() ? "yes" : "no"));
          })
          .child(div().id("src").size(px(50), px(50)).active([](Style& s) { s.opacity = 0.5f; })
                     .on_drag<InteractivityTestCard>(InteractivityTestCard{"one"}, [](const InteractivityTestCard& c) { return text(c.name); })
                     .on_click([this](const MouseEvent&, EventContext&) { log.push_back("click src"); })
                     .on_mouse(PointerEvent::up, Phase::bubble, [this](const MouseEvent&, EventContext&) { log.push_back("up src"); }))
          .child(div().id("box").p(px(20)).on_drop<InteractivityTestCard>(drop("box"))
                     .on_drag_move<InteractivityTestCard>([this](const DragMove<InteractivityTestCard>& m, EventContext&) {
                       // The listener is called wherever the pointer is, so it works out for
                       // itself whether that is over the box.
                       bool in = m.bounds.contains(m.position);
                       log.push_back(std::string("move ") + m.value.name + (in ? " in box" : " outside box"));
                     })
                     .on_drag_move<int>([this](const DragMove<int>&, EventContext&) { log.push_back("move int"); })
                     .child(div().id("inner").size(px(40), px(40)).on_drop<InteractivityTestCard>(drop("inner"))));
    });
  }
  Point centre(const char* id) {
    Rect b = *w->bounds_of(id);
    return {b.x + b.w / 2, b.y + b.h / 2};
  }
  // Read from the element as built into the frame, so it shows the style applied and not merely
  // the flag.
  float opacity(const char* id) { return w->find(id)->element->style.opacity; }
};

// Both box and inner accept the value, so the log shows which is asked first and that one taking
// it ends the search. The full comparison also proves that the int listener on the box stayed
// silent.
TEST(Pointer, TheInnermostTargetTakesTheDropAndDragMovesReachTheirListeners) {
  DragFixture f;
  Point src = f.centre("src"), inner = f.centre("inner");
  Rect box = *f.w->bounds_of("box");
  f.t.move_to(src);
  f.t.press(src);
  EXPECT_FLOAT_EQ(f.opacity("src"), 0.5f) << "pressed";
  f.t.move_to({src.x + 1, src.y});
  EXPECT_EQ(f.log, InteractivityTestLog{}) << "no drag moves below the threshold";
  // Ten pixels passes the threshold of 3 but stays within src, which reaches 25 from its centre,
  // so the first drag move is logged as outside the box.
  f.t.move_to({src.x + 10, src.y});
  f.t.move_to(inner);
  f.t.release(inner);
  EXPECT_EQ(f.log, (InteractivityTestLog{"move one outside box", "move one in box", "one on inner"}))
      << "the release is the drop's: no up listener, no click";
  EXPECT_FLOAT_EQ(f.opacity("src"), 1.0f) << "the pressed style ends with the drop";

  // A second drag in the same window also shows that the first left nothing behind that would
  // block a new one.
  f.log.clear();
  f.t.move_to(src);
  f.t.press(src);
  f.t.move_to({src.x + 10, src.y});
  // Five pixels in is within the box's padding of 20, clear of inner, so the outer target gets its
  // turn.
  f.t.move_to({box.x + 5, box.y + 5});
  f.t.release({box.x + 5, box.y + 5});
  EXPECT_EQ(f.log.back(), "one on box") << "where only the outer one lies";
}

TEST(Pointer, APressWithoutAMoveIsAClickAndAReleaseOutsideEndsThePress) {
  DragFixture f;
  Point src = f.centre("src");
  // The press arms a drag, but without a move it does not start, so the release goes to the up
  // listener and then the click.
  f.t.click("src");
  EXPECT_EQ(f.log, (InteractivityTestLog{"up src", "click src"}));
  EXPECT_FALSE(f.w->dragging());

  f.log.clear();
  f.t.press(src);
  f.t.move_to({src.x + 10, src.y});
  // A point with negative coordinates lies outside the window and so outside root, which is what
  // its release-outside listener needs.
  f.t.move_to({-5, -5});
  f.t.release({-5, -5});
  EXPECT_EQ(f.log, (InteractivityTestLog{"move one outside box", "move one outside box", "up outside, dragging yes"}))
      << "heard before the drag ends, with nothing to drop on";
  EXPECT_FALSE(f.w->dragging());
  EXPECT_FLOAT_EQ(f.opacity("src"), 1.0f) << "a release outside the window ends the pressed style";
}

// The cases sit on both sides of each limit. 499 ms still counts as a double click and 500 does
// not; a shift of 3 is under the slop of 4 and a shift of 5 is over it.
TEST(Pointer, QuickPressesInOnePlaceCountUp) {
  struct Case {
    int wait_ms;
    float moved;
    int second;
  } cases[] = {{0, 0, 2}, {499, 0, 2}, {500, 0, 1}, {0, 3, 2}, {0, 5, 1}};
  for (const Case& c : cases) {
    test::TestApp t;
    std::vector<int> counts;
    auto& w = t.open([&](AppWindow&) {
      return div().child(
          div().id("b").size(px(200), px(200)).on_click([&](const MouseEvent& e, EventContext&) { counts.push_back(e.click_count); }));
    });
    t.click("b");
    // Time comes from the test's own clock, so the gap between presses is exact and nothing really
    // waits.
    t.clock.advance(std::chrono::milliseconds(c.wait_ms));
    // Measured from the middle of the 200 wide box, so even the largest shift, 5, stays inside it
    // and still yields a click to count.
    Point p{w.bounds_of("b")->x + 100 + c.moved, w.bounds_of("b")->y + 100};
    t.move_to(p);
    t.press(p);
    t.release(p);
    EXPECT_EQ(counts, (std::vector<int>{1, c.second})) << c.wait_ms << " ms, " << c.moved << " px";
  }
  test::TestApp t;
  std::vector<int> counts;
  t.open([&](AppWindow&) {
    return div().id("b").size(px(200), px(200)).on_click([&](const MouseEvent& e, EventContext&) { counts.push_back(e.click_count); });
  });
  // Three clicks in one place with no time passed between them, so the count goes on past a double
  // click.
  t.click("b", nullptr, 3);
  EXPECT_EQ(counts, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace ui
