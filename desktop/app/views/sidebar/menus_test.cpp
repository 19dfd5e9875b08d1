// The sidebar's own pop-ups: a press outside closes each and goes on, a
// right press opens a menu and stops there, and a hover keeps the newest row.
#include <gtest/gtest.h>

#include <functional>

#include "desktop/kit/popups_harness.hpp"
#include "desktop/app/views/sidebar/menus.hpp"
#include "desktop/ui/test/testkit.hpp"

namespace {

using namespace varlith::sidebar;
using varlith::core::state::LocalTarget;
using varlith::core::state::RemoteTarget;

// Fixture that holds a Menus entity of its own in a test app, with no sidebar drawn. Tests change
// the entity through with() and read it back through now(). The app is declared first because the
// entity is created from it, and members are destroyed in reverse order, so the entity handle goes
// before the app.
struct SidebarMenus : ::testing::Test {
  ui::test::TestApp t;
  ui::Entity<Menus> menus = t.app.create<Menus>();
  // Reads the entity afresh at each call, so an expectation placed after an update sees what that
  // update left.
  const Menus& now() { return menus.read(t.app); }
  template <class F>
  void with(F&& f) {
    // The hover and open functions take a MenusCx, which an entity update hands out, so f runs
    // inside one.
    menus.update(t.app, [&](Menus& m, MenusCx& cx) { f(m, cx); });
  }
};

// Each case opens its pop-up by writing the one field that stands for it, so popup_focus is not
// set by the opening. What closes it here is the press outside, not a key.
TEST_F(SidebarMenus, APressOutsideClosesEachPopupAndGoesOn) {
  struct Case {
    Popup which;
    std::string_view id;
    std::function<void(Menus&)> open;
    std::function<bool(const Menus&)> is_open;
  } cases[] = {
      {Popup::account_menu, "account-menu", [](Menus& m) { m.account_menu_open = true; },
       [](const Menus& m) { return m.account_menu_open; }},
      {Popup::machine_menu, "machine-menu", [](Menus& m) { m.machine_menu = RemoteTarget{"s", "S"}; },
       [](const Menus& m) { return m.machine_menu.has_value(); }},
      {Popup::window_menu, "win-menu", [](Menus& m) { m.window_menu = WindowRowRef{LocalTarget{}, "desk", 1}; },
       [](const Menus& m) { return m.window_menu.has_value(); }},
  };
  std::vector<desk_test::OutsidePressCase> presses;
  for (auto& c : cases) {
    EXPECT_EQ(popup_id(c.which), c.id);
    // The loop variable is a reference, so these lambdas point at the element of cases itself.
    // That array has to outlive the harness call below, which runs them.
    presses.push_back({std::string(c.id), [this, &c] { with([&](Menus& m, MenusCx&) { c.open(m); }); },
                       [this, &c] { return c.is_open(now()); },
                       [this, &c](ui::Element&& e) -> ui::Element {
                         // Reads the menus when the harness builds the pop-up, not when the table
                         // is made, so the element is made from the state of that moment.
                         return close_on_outside_press(std::move(e), menus.read(t.app), menus.downgrade(), c.which);
                       }});
  }
  desk_test::expect_outside_press_closes(t, presses);
  // close_popup tells whether the pop-up was open, so false here means the outside press had
  // already closed it in the entity.
  for (auto& c : cases) with([&](Menus& m, MenusCx&) { EXPECT_FALSE(close_popup(m, c.which)) << c.id; });
}

TEST_F(SidebarMenus, RightPressesOpenTheMenusAndStopThere) {
  // Counts the pointer-down events that bubble up to the root. Both children lie inside it, so a
  // right press that one of them failed to stop would add one.
  int below = 0;
  auto weak = menus.downgrade();
  ui::AppWindow& pw = t.open(
      [&](ui::AppWindow&) {
        return ui::div()
            .id("root")
            .size(ui::px(400), ui::px(300))
            .on_mouse(ui::PointerEvent::down, ui::Phase::bubble,
                      [&](const ui::MouseEvent&, ui::EventContext&) { below++; })
            .child(machine_menu_on_right_press(ui::div().id("machine-local").size(ui::px(100), ui::px(40)), weak,
                                               LocalTarget{}))
            .child(window_menu_on_right_press(ui::div().id("winrow").size(ui::px(100), ui::px(40)), weak,
                                              WindowRowRef{RemoteTarget{"s", "S"}, "desk", 4}));
      },
      {400, 300});
  t.run_until_idle();
  // The only window of the app: the platform's first.
  auto right_press = [&](const std::string& id) {
    // The bounds exist only once a frame has been laid out, hence the run_until_idle before the
    // first use. The press lands 5 px in from the corner, inside the 100 by 40 element.
    auto b = pw.bounds_of(id);
    // A failed ASSERT returns from this lambda only. The test is marked failed, but the
    // expectations after the call still run.
    ASSERT_TRUE(b) << id;
    t.platform.send_pointer(0, {ui::PointerEvent::down, ui::MouseButton::right, {b->x + 5, b->y + 5}});
    t.platform.send_pointer(0, {ui::PointerEvent::up, ui::MouseButton::right, {b->x + 5, b->y + 5}});
    t.run_until_idle();
  };
  right_press("winrow");
  EXPECT_EQ(now().window_menu, (WindowRowRef{RemoteTarget{"s", "S"}, "desk", 4}));
  right_press("machine-local");
  EXPECT_EQ(now().machine_menu, SavedTarget{LocalTarget{}});
  // Two right presses have been sent by now, so a leak from either would make this 1 or 2.
  EXPECT_EQ(below, 0);
  // A left press opens nothing.
  with([](Menus& m, MenusCx&) { m.machine_menu.reset(); });
  // The menu was cleared just before, since the earlier right press had left it set and the check
  // below could not tell that from a new opening.
  ASSERT_TRUE(t.click("machine-local", &pw));
  EXPECT_FALSE(now().machine_menu);
}

// A menu opened by a right press holds the keys: Escape closes it and
// reaches nothing else, and the keys go back to what had them.
TEST_F(SidebarMenus, EscapeClosesARightPressMenuAndGivesTheKeysBack) {
  auto weak = menus.downgrade();
  // Stands for whatever held the keys before a menu opened. Its element below writes down each key
  // it hears, which shows both a leaked Escape and a proper return of the focus.
  ui::FocusHandle terminal = t.app.focus_handle();
  std::vector<std::string> heard;
  ui::AppWindow& pw = t.open(
      [&](ui::AppWindow&) {
        ui::Element root = ui::div().id("root").size(ui::px(400), ui::px(300)).flex_col();
        root.child(ui::div().id("terminal").size(ui::px(100), ui::px(40)).track_focus(terminal).on_key_down(
            [&](const ui::KeyEvent& e, ui::EventContext&) { heard.push_back(e.key); }));
        root.child(window_menu_on_right_press(ui::div().id("winrow").size(ui::px(100), ui::px(40)), weak,
                                              WindowRowRef{LocalTarget{}, "desk", 4}));
        root.child(machine_menu_on_right_press(ui::div().id("machine-local").size(ui::px(100), ui::px(40)), weak,
                                               LocalTarget{}));
        const Menus& m = menus.read(t.app);
        // A pop-up is in the tree only while its field is set, so finding bounds for its id later
        // means that it is open and drawn.
        for (Popup which : {Popup::window_menu, Popup::machine_menu})
          if (which == Popup::window_menu ? m.window_menu.has_value() : m.machine_menu.has_value())
            root.child(close_on_outside_press(ui::div().id(std::string(popup_id(which))).size(ui::px(80), ui::px(60)),
                                              m, weak, which));
        return root;
      },
      {400, 300});
  // The focus has to be here before the first right press, as this is the holder the menus must
  // give it back to.
  pw.focus(terminal);
  t.run_until_idle();
  for (auto [id, which] : {std::pair{"winrow", Popup::window_menu}, std::pair{"machine-local", Popup::machine_menu}}) {
    SCOPED_TRACE(id);
    auto b = pw.bounds_of(id);
    ASSERT_TRUE(b);
    t.platform.send_pointer(0, {ui::PointerEvent::down, ui::MouseButton::right, {b->x + 5, b->y + 5}});
    t.platform.send_pointer(0, {ui::PointerEvent::up, ui::MouseButton::right, {b->x + 5, b->y + 5}});
    t.run_until_idle();
    ASSERT_TRUE(pw.bounds_of(std::string(popup_id(which)))) << "the menu did not open";
    t.key("escape", &pw);
    t.run_until_idle();
    EXPECT_FALSE(pw.bounds_of(std::string(popup_id(which)))) << "Escape left the menu open";
    // The frame no longer draws the menu; this checks that the entity has also dropped it.
    with([&](Menus& m, MenusCx&) { EXPECT_FALSE(close_popup(m, which)); });
    // The message is evaluated only when the check fails, so front() is never called on an empty
    // vector.
    EXPECT_TRUE(heard.empty()) << "the Escape went on to " << heard.front();
    EXPECT_TRUE(pw.is_focused(terminal)) << "the keys did not go back";
    // An ordinary key proves that the focus works again: it must arrive, and be the only one heard
    // in this round.
    t.key("a", &pw);
    EXPECT_EQ(heard, std::vector<std::string>{"a"});
    // The second menu's round starts from an empty list, or the "a" of the first would count as a
    // leaked Escape.
    heard.clear();
  }
}

TEST_F(SidebarMenus, HoverKeepsTheNewestRow) {
  WindowRowRef a{LocalTarget{}, "desk", 1}, b{LocalTarget{}, "desk", 2};
  // Enter B before A's leave arrives, and the other way round.
  with([&](Menus& w, MenusCx& cx) {
    hover_window_row(w, a, true, cx);
    hover_window_row(w, b, true, cx);
    // The leave names row 1 while row 2 is recorded, so it changes nothing.
    hover_window_row(w, a, false, cx);
  });
  EXPECT_EQ(now().hovered_window_row, b);
  with([&](Menus& w, MenusCx& cx) {
    // A late leave for row 1 again leaves row 2 in place, and the enter that follows replaces it
    // with row 1.
    hover_window_row(w, a, false, cx);
    hover_window_row(w, a, true, cx);
  });
  EXPECT_EQ(now().hovered_window_row, a);
  with([&](Menus& w, MenusCx& cx) { hover_window_row(w, a, false, cx); });
  EXPECT_FALSE(now().hovered_window_row);
  // Both items are called "build" but belong to different machines. Equality takes in the machine,
  // so x's leave must not clear y.
  WindowItemRef x{LocalTarget{}, "build"}, y{RemoteTarget{"s", "S"}, "build"};
  with([&](Menus& w, MenusCx& cx) {
    hover_window_item(w, x, true, cx);
    hover_window_item(w, y, true, cx);
    hover_window_item(w, x, false, cx);
  });
  EXPECT_EQ(now().hovered_window_item, y);
}

}  // namespace
