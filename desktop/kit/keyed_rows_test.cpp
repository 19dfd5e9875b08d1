// Keyed rows in a list of 400×300: rows that stayed keep their heights and
// the row at the top of the view stays there, also when the oldest rows go
// while new ones come at the end, as a bounded transcript does.
#include "desktop/kit/keyed_rows.hpp"

#include <gtest/gtest.h>

#include "desktop/ui/test/testkit.hpp"

namespace varlith {
namespace {

std::vector<std::string> keys(std::size_t from, std::size_t to) {
  std::vector<std::string> out;
  for (std::size_t i = from; i < to; i++) out.push_back("r" + std::to_string(i));
  return out;
}

struct KeyedList {
  ui::test::TestApp t;
  KeyedRows rows{20};
  std::vector<std::string> shown;  // the keys of the rows now
  ui::AppWindow* w = nullptr;
  KeyedList() {
    set(keys(0, 1000));
    w = &t.open([this](ui::AppWindow& win) {
      return ui::div().size(ui::pct(100), ui::pct(100)).flex_col().child(
          ui::list(win, "list", rows.state(), [this](std::size_t i) -> std::optional<ui::Element> {
            return ui::div().id(shown[i]).h(ui::px(20 + float(i % 3) * 10));
          }).grow(1).basis(ui::px(0)).min_h(ui::px(0)));
    }, {400, 300});
  }
  void set(std::vector<std::string> k) {
    shown = k;
    rows.set(std::move(k));
  }
  void frame() {
    w->refresh();
    t.run_until_idle();
  }
  float top(const std::string& id) const { return w->bounds_of(id)->y - w->bounds_of("list")->y; }
};

TEST(KeyedRows, TheTopRowStaysWhenTheOldestGoAndNewOnesCome) {
  struct Case {
    std::size_t from, to;  // the keys after the change
    bool top_stays;
  } cases[] = {
      {100, 1050, true},  // the oldest hundred gone, fifty more at the end
      {0, 1200, true},    // only more at the end
      {300, 1000, true},  // the oldest gone up to just before the view
      {600, 1100, false}, // the row at the top gone with them
  };
  for (const Case& c : cases) {
    KeyedList l;
    ui::ScrollHandle h = l.rows.handle();
    h.scroll_to_item(500, ui::ScrollStrategy::top);
    l.frame();
    ASSERT_TRUE(l.w->find("r500"));
    float at = l.top("r500");
    l.set(keys(c.from, c.to));
    l.frame();
    EXPECT_EQ(l.rows.count(), c.to - c.from);
    EXPECT_EQ(l.rows.state().count(), c.to - c.from);
    if (c.top_stays) {
      ASSERT_TRUE(l.w->find("r500")) << c.from;
      EXPECT_NEAR(l.top("r500"), at, 0.5) << c.from;
    } else {
      EXPECT_TRUE(l.w->find("r600")) << "the first row that stayed is at the top";
    }
  }
}

}  // namespace
}  // namespace varlith
