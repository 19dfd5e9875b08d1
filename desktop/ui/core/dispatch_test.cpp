// Pointer and key dispatch through the last frame's tree.
#include "desktop/ui/core/window.hpp"

#include <gtest/gtest.h>

#include "desktop/ui/test/testkit.hpp"

namespace ui {
namespace {

// Stands for an action that no element in these tests handles: the key tests bind it to ctrl-k and
// ctrl-w and listen for it only through the app-wide on_action.
struct demo_like_action final : UnitAction<demo_like_action> {
  static constexpr std::string_view action_name = "test::Like";
};
UI_ACTION_REGISTER(demo_like_action, demo_like_action::action_name, internal::build_unit<demo_like_action>, std::nullopt);

// The payload of a drag. Its type is what pairs source and target: on_drop<Card> takes it,
// on_drop<int> does not.
struct Card {
  std::string name;
};

TEST(Dispatch, DragWithPreviewAndDropTargetStyledOnDragOver) {
  test::TestApp t;
  std::vector<std::string> dropped;
  auto& w = t.open([&](AppWindow&) {
    return div().gap(20)
        .child(div().id("src").size(px(50), px(50)).on_drag<Card>(Card{"one"}, [](const Card& c) {
          return text(c.name).id("preview");
        }))
        .child(div().id("dst").size(px(50), px(50)).on_drop<Card>(
            [&](const Card& c, EventContext& cx) { dropped.push_back(c.name + " on " + cx.target); },
            [](Style& s) { s.background = Color::hex(0x00ff00); }))
        .child(div().id("other").size(px(50), px(50)).on_drop<int>([&](const int&, EventContext&) { dropped.push_back("int"); }));
  });
  // The bounds are read once, before the drag. Both boxes are 50 px square, so adding 25 to each
  // coordinate aims at their centres.
  auto src = *w.bounds_of("src"), dst = *w.bounds_of("dst");
  t.move_to({src.x + 25, src.y + 25});
  t.press({src.x + 25, src.y + 25});
  t.move_to({dst.x + 25, dst.y + 25});
  EXPECT_TRUE(w.dragging());
  // The target has no background of its own, so a colour here can only come from the style given
  // to on_drop. The element is looked up anew for each check, since a later frame may have
  // replaced it.
  EXPECT_TRUE(w.find("dst")->element->style.background == Color::hex(0x00ff00)) << "styled while dragged over";
  t.release({dst.x + 25, dst.y + 25});
  EXPECT_EQ(dropped, std::vector<std::string>{"one on dst"});
  EXPECT_FALSE(w.dragging());
  EXPECT_FALSE(w.find("dst")->element->style.background) << "style gone after the drop";
  // The same Card is now let go over a target for int. Its listener would push "int", so a count
  // still at 1 shows that neither target ran.
  t.drag("src", "other");
  EXPECT_EQ(dropped.size(), 1u) << "a target for another type takes nothing";
}

// A custom element that fails as it is laid out.
class FailingLayout final : public CustomElement {
 public:
  // Throws once the render function has returned its tree, so the fault arises in layout and not
  // in the build. The tests compare the recorded text with "std::bad_alloc", which is what() in
  // libstdc++ and libc++; other standard libraries may word it differently.
  Size request_layout(const LayoutInput&, TextSystem&) override { throw std::bad_alloc(); }
  void paint(const Rect&, PaintContext&) override {}
};

// What throws in a handler, or while the frame is laid out, ends the content
// of the fault boundary around it with one line; the window, and what lies
// outside the boundary, go on.
TEST(Dispatch, AFaultEndsItsBoundaryAndNotTheWindow) {
  test::TestApp t;
  int other_clicks = 0;
  auto& w = t.open([&](AppWindow&) {
    // The view has two names: its id "left-view" begins the paths of its nodes, while the key
    // given to contain_faults, "left", is what faults() files the error under. The checks below
    // use both.
    Element left = div().id("left-view").flex_col().child(
        div().id("throws").size(px(50), px(50)).on_click([](const MouseEvent&, EventContext&) { throw std::bad_alloc(); }));
    return div().flex_row()
        .child(std::move(left).contain_faults("left"))
        .child(div().id("right-view").contain_faults("right").child(
            div().id("fine").size(px(50), px(50)).on_click([&](const MouseEvent&, EventContext&) { other_clicks++; })))
        .child(div().id("outside").size(px(50), px(50)).on_click([](const MouseEvent&, EventContext&) {
          throw std::runtime_error("no boundary");
        }));
  });
  t.click("throws");
  t.run_until_idle();
  // The frame asked for here is built after the fault was recorded, so it must show the boundary's
  // replacement line instead of the button that threw.
  w.refresh();
  t.run_until_idle();
  EXPECT_FALSE(w.bounds_of("throws")) << "its boundary's content is gone";
  ASSERT_TRUE(w.find("left-view/fault")) << test::TestApp::dump_tree(w);
  EXPECT_EQ(w.find("left-view/fault")->element->text, "this view stopped after an error: std::bad_alloc");
  EXPECT_EQ(w.faults().at("left"), "std::bad_alloc");
  t.click("fine");
  EXPECT_EQ(other_clicks, 1) << "the other view still answers";

  // Without a boundary around it, the window's own content ends, and the
  // process goes on.
  t.click("outside");
  w.refresh();
  t.run_until_idle();
  EXPECT_EQ(w.faults().at(""), "no boundary");
  // "fine" sits inside a boundary of its own that never failed, yet it goes too, because the fault
  // outside took the content of the whole window around it.
  EXPECT_FALSE(w.bounds_of("fine"));
  EXPECT_TRUE(w.find("fault"));
}

// A boundary whose layout fails in the frame that first draws it.
TEST(Dispatch, ALayoutFaultIsContainedInTheFrameItHappensIn) {
  test::TestApp t;
  auto& w = t.open([&](AppWindow&) {
    return div().flex_row()
        .child(div().id("bad").contain_faults("bad").child(custom(std::make_shared<FailingLayout>())))
        .child(div().id("good").size(px(20), px(20)));
  });
  // Nothing is run between open and these checks: open itself builds and lays out the first frame,
  // so the failure and the retry without the bad content both happen inside it.
  EXPECT_TRUE(w.bounds_of("good"));
  EXPECT_TRUE(w.find("bad/fault"));
  EXPECT_EQ(w.faults().at("bad"), "std::bad_alloc");
}

// A view that looks its nodes up while it renders, in the pass after one
// whose layout failed: it sees the failed pass's nodes, alive until then.
TEST(Dispatch, ARenderAfterAFailedLayoutLooksUpNodesSafely) {
  test::TestApp t;
  int looked = 0;
  auto& w = t.open([&](AppWindow& win) {
    // In the first pass there are no nodes, so both lookups add 0. In the retry the node is found,
    // and reading its width goes through the element pointer, which needs the failed tree to be
    // still in memory. Any width passes the test >= 0 and adds 1, and bounds_of adds another,
    // which gives the 2 expected below.
    if (const FrameNode* n = win.find("good")) looked += n->element->bounds.w >= 0;
    if (win.bounds_of("good")) looked++;
    return div().flex_row()
        .child(div().id("bad").contain_faults("bad").child(custom(std::make_shared<FailingLayout>())))
        .child(div().id("good").size(px(20), px(20)));
  });
  EXPECT_EQ(looked, 2) << "the retry found the failed pass's node";
  EXPECT_TRUE(w.bounds_of("good"));
  EXPECT_TRUE(w.find("bad/fault"));
}

// More boundaries failing in one frame than it retries: that frame is drawn
// empty, and nothing of the trees that failed can be found in it; the next
// frames end the rest of the boundaries and draw what is fine.
TEST(Dispatch, AFrameThatKeepsFailingIsEmptyAndTheNextOneRecovers) {
  test::TestApp t;
  auto& w = t.open([&](AppWindow&) {
    Element root = div().flex_row().child(div().id("good").size(px(20), px(20)));
    for (int i = 0; i < 12; i++) {
      // A key for each boundary, "bad-0" to "bad-11", keeps the failures apart. With one shared
      // key, the first failure would be filed for all twelve and the retries could not run out.
      std::string key = element_id("bad", i);
      root.child(div().id(key).contain_faults(key).child(custom(std::make_shared<FailingLayout>())));
    }
    return root;
  });
  EXPECT_FALSE(w.find("good")) << "found in a frame that drew nothing";
  EXPECT_FALSE(w.bounds_of("bad-11"));
  // Even an empty frame keeps a single node, so the list is not expected to be empty.
  EXPECT_EQ(w.nodes().size(), 1u) << test::TestApp::dump_tree(w);
  w.refresh();
  t.run_until_idle();
  ASSERT_TRUE(w.find("good")) << test::TestApp::dump_tree(w);
  // Each boundary still has its own element and holds the replacement line as a child, so the path
  // is the boundary's id followed by "/fault", such as "bad-3/fault".
  for (int i = 0; i < 12; i++) EXPECT_TRUE(w.find(element_id("bad", i) + "/fault")) << i;
  EXPECT_EQ(w.faults().size(), 12u);
}

TEST(Dispatch, CapturedMovesFollowThePointerOutsideUntilRelease) {
  test::TestApp t;
  std::vector<float> xs;
  bool released = false;
  auto& w = t.open([&](AppWindow&) {
    return div().child(div().id("divider").size(px(10), px(100)).cursor(CursorShape::resize_horizontal)
        .on_mouse(PointerEvent::down, Phase::bubble, [&](const MouseEvent&, EventContext& cx) {
          // The capture starts in the press handler. From then on moves go to the first callback
          // wherever the pointer is, and the release goes to the second and ends the capture. Both
          // callbacks write to locals of the test, which outlive the window's use of them.
          cx.window.capture_pointer([&](const MouseEvent& e, AppWindow&) { xs.push_back(e.position.x); },
                                    [&](const MouseEvent&, AppWindow&) { released = true; });
        }));
  });
  t.hover("divider");
  EXPECT_EQ(w.cursor(), CursorShape::resize_horizontal);
  // The press at x 5 lies in the 10 px wide divider. The moves to 300 and 600 lie outside it and
  // are recorded. The press itself is no move, and the move to 700 comes after the release, so
  // neither 5 nor 700 appears.
  t.press({5, 50});
  t.move_to({300, 50});
  t.move_to({600, 500});
  t.release({600, 500});
  t.move_to({700, 50});
  EXPECT_EQ(xs, (std::vector<float>{300, 600}));
  EXPECT_TRUE(released);
}

TEST(Dispatch, HoverStylesClickCountsAndElementStateLifetime) {
  test::TestApp t;
  bool show = true;
  std::vector<int> counts;
  auto& w = t.open([&](AppWindow&) {
    auto root = div().flex_col();
    // The render function reads a plain local, which the window cannot observe. A change to it
    // shows only after refresh() asks for a new build.
    if (show)
      root.child(div().id("btn").group("g").size(px(80), px(20)).hover([](Style& s) { s.background = Color::hex(0xff0000); })
                     .child(div().id("icon").size(px(10), px(10)).group_hover("g", [](Style& s) { s.opacity = 0.5f; }))
                     .on_click([&](const MouseEvent& e, EventContext&) { counts.push_back(e.click_count); }));
    return root.child(div().id("away").size(px(80), px(20)));
  });
  t.hover("btn");
  EXPECT_TRUE(w.find("btn")->element->style.background.has_value());
  // The icon's opacity follows the hover of group "g", which the button carries, and not a hover
  // style of the icon itself.
  EXPECT_FLOAT_EQ(w.find("icon")->element->style.opacity, 0.5f);
  t.click("btn", nullptr, 2);
  // The double click gives counts 1 and 2. Moving the clock on by a second parts the next click
  // from them, so it starts again at 1 instead of continuing the series.
  t.clock.advance(std::chrono::seconds(1));
  t.click("btn");
  EXPECT_EQ(counts, (std::vector<int>{1, 2, 1}));
  t.hover("away");
  EXPECT_FALSE(w.find("btn")->element->style.background.has_value());
  t.hover("btn");
  // The state must be seen to exist while the button is drawn; otherwise its absence after the
  // button is gone would prove nothing.
  ASSERT_TRUE(w.state("btn"));
  show = false;
  w.refresh();
  t.run_until_idle();
  EXPECT_FALSE(w.state("btn")) << "state is dropped once not rendered";
  EXPECT_FALSE(w.bounds_of("btn"));
}

// A secondary or middle click reaches only the listeners that ask for its
// button; a press listener still hears every button.
TEST(Dispatch, ClickListenersHearThePrimaryButtonUnlessTheyAskForOthers) {
  test::TestApp t;
  std::vector<std::string> log;
  auto& w = t.open([&](AppWindow&) {
    return div().flex_col()
        .child(div().id("plain").size(px(80), px(20)).on_click([&](const MouseEvent&, EventContext&) { log.push_back("plain"); })
                   .on_mouse(PointerEvent::down, Phase::bubble, [&](const MouseEvent& e, EventContext&) {
                     if (e.button == MouseButton::right) log.push_back("menu");
                   }))
        .child(div().id("any").size(px(80), px(20)).on_click(
            [&](const MouseEvent& e, EventContext&) { log.push_back("any " + std::to_string(int(e.button))); }, click_any))
        .child(div().id("middle").size(px(80), px(20)).on_click(
            [&](const MouseEvent&, EventContext&) { log.push_back("middle"); }, click_middle))
        .child(text("link here").id("link").clickable_range(0, 4, [&](size_t, EventContext&) { log.push_back("link"); }));
  });
  auto click_with = [&](const std::string& id, MouseButton b) {
    Rect r = *w.bounds_of(id);
    // The link is pressed 2 px from its left edge, within its first letter. Its range covers
    // characters 0 to 4 of the nine in "link here", so the centre of the text could fall just past
    // the range. The other elements take clicks anywhere, and their centres do.
    Point at{id == "link" ? r.x + 2 : r.x + r.w / 2, r.y + r.h / 2};
    t.move_to(at);
    // Raw pointer events let the test choose the button. The queue is drained between press and
    // release, so a frame may be drawn in between, as with a real click.
    t.platform.send_pointer(0, {PointerEvent::down, b, at});
    t.run_until_idle();
    t.platform.send_pointer(0, {PointerEvent::up, b, at});
    t.run_until_idle();
  };
  for (auto b : {MouseButton::right, MouseButton::middle, MouseButton::back})
    for (std::string id : {"plain", "any", "middle", "link"}) click_with(id, b);
  // Traced by button: the right one gives "menu" from the press listener of "plain" and "any 2";
  // the middle one gives "any 1" and "middle"; the back one gives nothing, even from the element
  // that asks for click_any. The link stays silent for all three.
  EXPECT_EQ(log, (std::vector<std::string>{"menu", "any 2", "any 1", "middle"}));
  log.clear();
  for (std::string id : {"plain", "any", "middle", "link"}) click_with(id, MouseButton::left);
  // With the primary button it is the middle-only listener that stays silent. "menu" is missing
  // too, since the press listener filters for the right button itself.
  EXPECT_EQ(log, (std::vector<std::string>{"plain", "any 0", "link"}));
}

// A menu drawn above the box that closes it on an outside press: a press
// held over one of its items (a frame drawn before the release) is its own,
// and the click lands; a press beside it still closes it.
TEST(Dispatch, APopUpTakesPressesAndClicksWhereverItIsDrawn) {
  test::TestApp t;
  bool open = true;
  std::vector<std::string> log;
  auto& w = t.open([&](AppWindow&) {
    // Only a press outside the holder runs this. The menu is the holder's child but is drawn
    // outside its box, so a press on the menu must not count as outside.
    auto holder = div().id("holder").w(px(200)).h(px(30)).on_mouse_down_out([&](const MouseEvent&, EventContext& cx) {
      open = false;
      cx.window.refresh();
    });
    if (open)
      holder.child(div().id("menu").absolute().bottom(px(40)).left(px(0)).w(px(150)).flex_col().deferred(1).occlude()
                       .child(div().id("item").h(px(20)).on_click([&](const MouseEvent&, EventContext&) { log.push_back("item"); })));
    return div().size(px(400), px(400)).flex_col().child(div().h(px(300))).child(std::move(holder));
  });
  ASSERT_TRUE(w.bounds_of("item"));
  // Confirms the setup: the holder spans y 300 to 330 and the menu's bottom edge is 40 px above
  // the holder's, at 290. The item therefore shares no pixel with the holder, and a test by the
  // holder's bounds alone would call a press on it outside.
  EXPECT_LT(w.bounds_of("item")->bottom(), w.bounds_of("holder")->y);
  Rect item = *w.bounds_of("item");
  Point at{item.x + item.w / 2, item.y + item.h / 2};
  t.move_to(at);
  t.press(at);
  // Lets time pass and a frame be drawn while the button is down. The click must survive that, so
  // the pressed item has to be recognised in the new tree.
  t.clock.advance(std::chrono::milliseconds(80));
  t.run_until_idle();
  t.release(at);
  EXPECT_EQ(log, std::vector<std::string>{"item"});
  EXPECT_TRUE(open);
  // x 350 lies to the right of both the 150 px menu and the 200 px holder, so this press belongs
  // to neither.
  t.press({350, 20});
  t.release({350, 20});
  EXPECT_FALSE(open);
  EXPECT_FALSE(w.bounds_of("item"));
}

TEST(Dispatch, KeysReachKeyDownThenTextInput) {
  test::TestApp t;
  FocusHandle f = t.app.focus_handle();
  std::string typed, downs;
  bool app_wide = false;
  t.app.on_action<demo_like_action>([&](const demo_like_action&, App&) { app_wide = true; });
  std::vector<KeyBindingSpec> b;
  b.push_back({"ctrl-k", demo_like_action::boxed(), ""});
  ASSERT_TRUE(t.app.keymap().add(std::move(b)));
  auto& w = t.open([&](AppWindow&) {
    return div().child(div().id("edit").track_focus(f)
        .on_key_down([&](const KeyEvent& e, EventContext& cx) {
          // The key is written down before it is stopped, which is why "x" appears in downs but
          // not in typed.
          downs += keystroke_of(e).text() + " ";
          if (e.key == "x") cx.stop_propagation();
        })
        .on_input([&](const std::string& s, EventContext&) { typed += s; }));
  });
  t.focus("edit");
  EXPECT_EQ(w.focused_path(), "edit");
  t.type("ab");
  t.key("x");
  t.key("ctrl-k");
  EXPECT_EQ(typed, "ab") << "a stopped key types nothing";
  // ctrl-k is missing because its binding was taken as an action, so the key did not go on to the
  // key-down listener.
  EXPECT_EQ(downs, "a b x ");
  EXPECT_TRUE(app_wide) << "an unhandled action reaches the application-wide listener";
}

// The action bound within the "Notes" context. Whether anything takes it depends on the listener
// that the test adds or leaves out.
struct demo_close_action final : UnitAction<demo_close_action> {
  static constexpr std::string_view action_name = "test::CloseNote";
};
UI_ACTION_REGISTER(demo_close_action, demo_close_action::action_name, internal::build_unit<demo_close_action>,
                   std::nullopt);

TEST(Dispatch, AKeyWhoseBestBindingNobodyTakesFallsToTheNextOne) {
  test::TestApp t;
  FocusHandle f = t.app.focus_handle();
  int app_wide = 0, closed = 0;
  bool offer = true;
  t.app.on_action<demo_like_action>([&](const demo_like_action&, App&) { app_wide++; });
  std::vector<KeyBindingSpec> b;
  // Both bindings match while the focus lies in the "Notes" context. The one that names the
  // context is the better match and is tried first, although it is added last.
  b.push_back({"ctrl-w", demo_like_action::boxed(), ""});
  b.push_back({"ctrl-w", demo_close_action::boxed(), "Notes"});
  ASSERT_TRUE(t.app.keymap().add(std::move(b)));
  auto& w = t.open([&](AppWindow&) {
    Element e = div().id("notes").key_context("Notes").track_focus(f).size(px(50), px(50));
    // The listener is part of the drawn tree, so leaving it out makes the element decline the
    // action while its key context and focus stay the same. Only the frame built after offer
    // changes reflects that.
    if (offer) e.on_action<demo_close_action>([&](const demo_close_action&, EventContext&) { closed++; });
    return e;
  });
  w.focus(f);
  t.run_until_idle();
  t.key("ctrl-w");
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(app_wide, 0) << "the taken binding ends the key";
  offer = false;
  w.refresh();
  t.run_until_idle();
  t.key("ctrl-w");
  EXPECT_EQ(closed, 1);
  // The same key now runs the app-wide action once, while closed stays at 1. Each press ends in
  // exactly one of the two handlers.
  EXPECT_EQ(app_wide, 1) << "declined, the key goes to its app-wide binding";
}

}  // namespace
}  // namespace ui

namespace ui {
namespace {

// A custom element of fixed size, 30 by 12, that keeps the bounds prepaint was given, so the test
// can compare where layout placed it with where it was painted.
class Fixed final : public CustomElement {
 public:
  Size request_layout(const LayoutInput&, TextSystem&) override { return {30, 12}; }
  void prepaint(const Rect& b, AppWindow&) override { prepainted = b; }
  void paint(const Rect& b, PaintContext& cx) override { cx.scene.add(Quad{b, Color::hex(0x123456)}); }
  Rect prepainted;
};

TEST(Elements, PaintInTreeOrderWithTheirStyles) {
  test::TestApp t;
  auto custom_el = std::make_shared<Fixed>();
  std::vector<size_t> clicked;
  auto& w = t.open([&](AppWindow&) {
    // Aligning to the start keeps each child at its own width instead of stretching it across the
    // window. The 30 px quad in the dump depends on it, and so do the clicks below, which take
    // fractions of the link's width as fractions of its text.
    return div().flex_col().items(Align::start)
        .child(div().id("box").size(px(40), px(20)).bg(Color::hex(0xff0000)).border(2, Color::hex(0xffffff), BorderStyle::dashed)
                   .rounded(4).shadow({Color::hex(0, 0.5f), {0, 2}, 4, 0}).opacity(0.5f))
        .child(custom(custom_el).id("custom"))
        .child(canvas({}, [](const Rect& b, PaintContext& cx) { cx.scene.add(Quad{{b.x, b.y, 5, 5}, Color::hex(0x00ff00)}); })
                   .id("canvas").size(px(10), px(10)))
        .child(text("see the link here").id("link").clickable_range(8, 12, [&](size_t i, EventContext&) { clicked.push_back(i); }));
  });
  Atlas mono(Atlas::Format::alpha8, 512), color(Atlas::Format::rgba8, 512);
  Scene scene;
  w.draw(scene, mono, color);
  std::string dump = test::TestApp::dump_scene(scene);
  // The dump lists the scene in drawing order, so comparing two positions in it compares which was
  // painted first.
  auto at = [&](const char* s) { return dump.find(s); };
  ASSERT_NE(at("shadow "), std::string::npos) << dump;
  ASSERT_NE(at("quad 0,0 40x20 rgba(1,0,0,0.5)"), std::string::npos) << "at half opacity\n" << dump;
  // The children stack without gaps: the box takes y 0 to 20, the custom element 20 to 32, and the
  // canvas starts at 32.
  ASSERT_NE(at("quad 0,20 30x12"), std::string::npos) << dump;
  ASSERT_NE(at("quad 0,32 5x5"), std::string::npos) << dump;
  EXPECT_LT(at("shadow "), at("quad 0,0 40x20"));
  EXPECT_LT(at("quad 0,20 30x12"), at("quad 0,32 5x5"));
  EXPECT_NE(at("mono"), std::string::npos) << "the text's glyphs";
  EXPECT_NEAR(custom_el->prepainted.y, 20, 0.01);
  auto link = *w.bounds_of("link");
  t.move_to({link.x + 2, link.y + 5});
  t.press({link.x + 2, link.y + 5});
  t.release({link.x + 2, link.y + 5});
  EXPECT_TRUE(clicked.empty()) << "outside the range";
  // Characters 8 to 12 are the word "link" in a text of 17. At 0.6 of the width the pointer is
  // near character 10, inside the range; at 0.1 it is near character 1, outside.
  t.move_to({link.x + link.w * 0.6f, link.y + 5});
  t.press({link.x + link.w * 0.6f, link.y + 5});
  t.release({link.x + link.w * 0.6f, link.y + 5});
  ASSERT_EQ(clicked.size(), 1u);
  EXPECT_GE(clicked[0], 8u);
  EXPECT_LT(clicked[0], 12u);
  // Pressed outside the range and released in it, and the other way round.
  for (auto [from, to] : {std::pair{0.1f, 0.6f}, std::pair{0.6f, 0.1f}}) {
    t.move_to({link.x + link.w * from, link.y + 5});
    t.press({link.x + link.w * from, link.y + 5});
    t.move_to({link.x + link.w * to, link.y + 5});
    t.release({link.x + link.w * to, link.y + 5});
  }
  // The count is still 1 from the click before the loop, so neither of the two mixed gestures
  // added to it.
  EXPECT_EQ(clicked.size(), 1u) << "a range runs only when both the press and the release lie in it";
}

// A range hears the modifiers held as the button went up, and an underline
// is drawn in its own colour where the text gives one.
TEST(Elements, TextRangesHearModifiersAndUnderlinesTakeTheirColour) {
  test::TestApp t;
  std::vector<uint8_t> mods;
  TextStyle link;
  link.underline = true;
  // The underline is green and the text red, so the dump shows which of the two colours the
  // underline was drawn in.
  link.underline_color = Color::hex(0x00ff00);
  auto& w = t.open([&](AppWindow&) {
    return div().flex_col().items(Align::start)
        .child(styled_text("a link", {TextRunStyle{2, {}}, TextRunStyle{4, link}})
                   .id("link")
                   .text_color(Color::hex(0xff0000))
                   .clickable_range(2, 6, [&](size_t, uint8_t m, EventContext&) { mods.push_back(m); }));
  });
  auto b = *w.bounds_of("link");
  // The text is "a link" and its range starts at character 2. At 0.7 of the width the pointer is
  // near character 4, well within the word.
  Point in{b.x + b.w * 0.7f, b.y + b.h / 2};
  for (uint8_t m : {uint8_t(0), uint8_t(mod_control)}) {
    t.platform.send_pointer(0, {PointerEvent::move, MouseButton::left, in, m});
    t.platform.send_pointer(0, {PointerEvent::down, MouseButton::left, in, m});
    t.platform.send_pointer(0, {PointerEvent::up, MouseButton::left, in, m});
    t.run_until_idle();
  }
  EXPECT_EQ(mods, (std::vector<uint8_t>{0, mod_control}));
  Atlas mono(Atlas::Format::alpha8, 512), color(Atlas::Format::rgba8, 512);
  Scene scene;
  w.draw(scene, mono, color);
  std::string dump = test::TestApp::dump_scene(scene);
  auto line = dump.find("decoration ");
  ASSERT_NE(line, std::string::npos) << dump;
  // Only the first decoration line is searched, cut at its line break, so green found elsewhere in
  // the scene cannot satisfy the check.
  EXPECT_NE(dump.substr(line, dump.find('\n', line) - line).find("rgba(0,1,0,1)"), std::string::npos) << dump;
}

TEST(Style, HslaRoundTripsAndIdsJoinTheirParts) {
  // White and mid grey have no saturation, so their hue is undefined and must not disturb the way
  // back. The tolerance of 1e-4 is far below one 8-bit step, about 0.004, so each channel returns
  // to the same byte.
  for (uint32_t rgb : {0xaa0000u, 0x00aa00u, 0x123456u, 0xffffffu, 0x808080u}) {
    Color c = Color::hex(rgb);
    Color back = Hsla::from(c).rgb();
    EXPECT_NEAR(back.r, c.r, 1e-4);
    EXPECT_NEAR(back.g, c.g, 1e-4);
    EXPECT_NEAR(back.b, c.b, 1e-4);
  }
  EXPECT_EQ(element_id("divider", 0, "[1]", 2), "divider-0-[1]-2");
}

}  // namespace
}  // namespace ui

namespace ui {
namespace {

// A menu-like layer over a button: deferred above it, anchored under it,
// occluding what lies behind, closed by a press outside it.
TEST(Layers, DeferredOccludingLayerTakesPressesAndOutsidePressesReachTheirControl) {
  test::TestApp t;
  bool open = true;
  std::vector<std::string> log;
  auto& w = t.open([&](AppWindow& win) {
    auto button = div().id("opener").size(px(100), px(30)).on_click([&](const MouseEvent&, EventContext&) { log.push_back("opener"); });
    if (open) {
      // The anchor is the button's place in the last frame. While the first frame is built there
      // is none, so the fallback gives the place the button will get.
      Rect at = win.bounds_of("opener").value_or(Rect{0, 0, 100, 30});
      button.child(anchored({at, Corner::bottom_left, Corner::top_left, {0, 4}},
                            div().id("menu").occlude().size(px(120), px(80))
                                .on_mouse_down_out([&](const MouseEvent&, EventContext& cx) {
                                  log.push_back("out");
                                  open = false;
                                  cx.window.refresh();
                                })
                                .child(div().id("row").size(px(120), px(20))
                                           .on_click([&](const MouseEvent&, EventContext&) { log.push_back("row"); }))));
    }
    return div().flex_col().gap(100).child(std::move(button)).child(div().id("beside").size(px(100), px(30))
        .on_click([&](const MouseEvent&, EventContext&) { log.push_back("beside"); }));
  });
  // A second frame is drawn so that the menu is anchored to the measured bounds instead of the
  // fallback.
  w.refresh();
  t.run_until_idle();
  Rect menu = *w.bounds_of("menu");
  EXPECT_FLOAT_EQ(menu.y, 34) << "4 px under its anchor";
  t.click("row");
  EXPECT_EQ(log, std::vector<std::string>{"row"}) << "the opener behind the row never hears it";
  // The menu covers y 34 to 114 and "beside" starts at 130, below the 30 px button and the gap of
  // 100, so the menu does not occlude it. "out" is logged first because it runs on the press,
  // while a click needs the release as well.
  t.click("beside");
  EXPECT_EQ(log, (std::vector<std::string>{"row", "out", "beside"})) << "outside press closes and still clicks";
  EXPECT_FALSE(w.bounds_of("menu"));
}

TEST(Layers, AnchoredFlipsAboveAtTheWindowsBottom) {
  test::TestApp t;
  auto& w = t.open([&](AppWindow&) {
    return div().child(anchored({{10, 580, 50, 10}, Corner::bottom_left, Corner::top_left, {0, 4}},
                                div().id("pop").size(px(100), px(50))));
  }, {400, 600});
  Rect b = *w.bounds_of("pop");
  // Below the anchor the layer would span 594 to 644 in a window 600 high. It goes above instead,
  // with the offset of 4 mirrored: 580 - 4 - 50 = 526.
  EXPECT_FLOAT_EQ(b.y, 580 - 4 - 50);
  EXPECT_FLOAT_EQ(b.x, 10);
}

TEST(Layers, TooltipShowsAfterRestingAndHidesOnLeaveAndPress) {
  test::TestApp t;
  int built = 0;
  auto& w = t.open([&](AppWindow&) {
    return div().flex_col()
        .child(div().id("b").size(px(80), px(20)).tooltip([&](AppWindow&) {
          built++;
          return div().child(text("line one\nline two"));
        }))
        .child(div().id("away").size(px(80), px(20)));
  });
  t.hover("b");
  // The delay is tested at its edge: after 499 ms there is no tip, and one more millisecond, 500
  // in all, brings it up.
  t.exec.advance(Millis(499));
  EXPECT_FALSE(w.tooltip());
  t.exec.advance(Millis(1));
  ASSERT_TRUE(w.tooltip());
  EXPECT_GE(w.tooltip()->bounds.y, 24.0f) << "under the element";
  t.hover("away");
  EXPECT_FALSE(w.tooltip());
  t.hover("b");
  t.exec.advance(Millis(500));
  ASSERT_TRUE(w.tooltip());
  EXPECT_EQ(built, 2) << "built anew each time";
  // The point lies inside the 80 by 20 element, so the pointer has not left it and the press alone
  // hides the tip.
  t.press({40, 10});
  EXPECT_FALSE(w.tooltip());
}

TEST(Layers, ModalTakesKeysAndPressesAlone) {
  test::TestApp t;
  std::vector<std::string> log;
  auto& w = t.open([&](AppWindow&) {
    return div().id("page").size(pct(100), pct(100)).on_click([&](const MouseEvent&, EventContext&) { log.push_back("page"); })
        .on_key_down([&](const KeyEvent& e, EventContext&) { log.push_back("page " + e.key); });
  });
  // The backdrop has no click listener, so the silence of the page below comes from the modal
  // layer itself. Keys go to the second callback, and the returned id is needed to remove the
  // modal again.
  uint64_t id = w.push_modal([&](AppWindow&) { return div().id("backdrop").size(pct(100), pct(100)); },
                             [&](const KeyEvent& e) { log.push_back("modal " + e.key); });
  t.run_until_idle();
  t.click("page");
  t.key("a");
  EXPECT_EQ(log, std::vector<std::string>{"modal a"});
  w.remove_modal(id);
  t.run_until_idle();
  t.click("page");
  EXPECT_EQ(log.back(), "page");
}

// A tip too long for the widest a tip may be wraps, and its box holds every
// line: above an element at the window's bottom, nothing of it falls over
// the element.
TEST(Layers, AWrappingTooltipHoldsEveryLineInItsBox) {
  test::TestApp t;
  auto& w = t.open([&](AppWindow&) {
    return div().size(pct(100), pct(100)).flex_col().justify(Justify::end)
        .child(div().id("b").size(px(80), px(20)).tooltip([&](AppWindow&) {
          return div().p(px(6)).border(1, Color{1, 1, 1, 1}).child(
              text("Memory and swap now; swap over the last ten minutes. Click for Metrics, and a few words more"));
        }));
  }, {800, 600});
  t.hover("b");
  t.exec.advance(Millis(500));
  ASSERT_TRUE(w.tooltip());
  // This is a reference into the tip's own tree, so it holds only while that tooltip is kept. No
  // frame is run after this point.
  const Element& words = w.tooltip()->children[0];
  const Rect tip = w.tooltip()->bounds;
  ASSERT_GE(words.wrapped.size(), 2u) << "the text wraps";
  EXPECT_LE(tip.w, 360.01f);
  EXPECT_NEAR(words.bounds.h, words.line_height * float(words.wrapped.size()), 0.01f);
  // The 14 is 6 px of padding and 1 px of border, each counted at top and bottom.
  EXPECT_NEAR(tip.h, words.bounds.h + 14, 0.01f) << "padding and border around every line";
  // The element takes the last 20 px of the 600 px window, so its top is at 580, and the tip must
  // end at least 4 px above that, at 576 or higher.
  EXPECT_LE(tip.y + tip.h, 580 - 4 + 0.01f) << "above the element, clear of it";
}

}  // namespace
}  // namespace ui
