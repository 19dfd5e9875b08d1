#pragma once
// For tests: each pop-up drawn beside another control in a window of its
// own, then pressed inside (it stays open) and outside (it closes, and the
// control still gets the press).
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/ui/test/testkit.hpp"

namespace desk_test {

struct OutsidePressCase {
  std::string id;
  std::function<void()> open;
  std::function<bool()> is_open;
  // The pop-up's element with its closer attached.
  std::function<ui::Element(ui::Element&&)> closer;
};

inline void expect_outside_press_closes(ui::test::TestApp& t, const std::vector<OutsidePressCase>& cases) {
  int other_clicks = 0;
  const OutsidePressCase* shown = nullptr;
  ui::AppWindow& pw = t.open(
      [&](ui::AppWindow&) {
        ui::Element root = ui::div().id("root").w(ui::px(400)).h(ui::px(300)).flex_row();
        root.child(ui::div().id("other").w(ui::px(100)).h(ui::px(100)).on_click(
            [&](const ui::MouseEvent&, ui::EventContext&) { other_clicks++; }));
        if (shown) root.child(shown->closer(ui::div().id(shown->id).w(ui::px(100)).h(ui::px(100))));
        return root;
      },
      {400, 300});
  for (auto& c : cases) {
    c.open();
    shown = &c;
    pw.refresh();
    t.run_until_idle();
    ASSERT_TRUE(t.click(c.id, &pw)) << c.id;
    EXPECT_TRUE(c.is_open()) << c.id << ": a press inside keeps it";
    int before = other_clicks;
    ASSERT_TRUE(t.click("other", &pw));
    EXPECT_FALSE(c.is_open()) << c.id;
    EXPECT_EQ(other_clicks, before + 1) << c.id << ": the press is not consumed";
  }
}

}  // namespace desk_test
