// Elements as values: a copy, as a view keeps one from frame to frame and
// copies it into each, changes what it carries without touching the
// element it was copied from.
#include "desktop/ui/core/element.hpp"

#include <gtest/gtest.h>

namespace ui {
namespace {

TEST(Element, ACopyChangesWhatItCarriesAlone) {
  const Color red{1, 0, 0, 1}, blue{0, 0, 1, 1};
  const Element kept = div().id("kept").hover([red](Style& s) { s.background = red; }).contain_faults("kept");
  auto hovered = [](const Element& e) {
    Style s;
    e.extras().hover_style(s);
    return s.background;
  };
  struct Case {
    const char* name;
    std::function<void(Element&)> change;
    std::function<bool(const Element&)> changed;
  } cases[] = {
      {"its hover", [&](Element& e) { e.hover([blue](Style& s) { s.background = blue; }); },
       [&](const Element& e) { return hovered(e) == blue; }},
      {"its fault key", [](Element& e) { e.edit_extras().fault_key = "copy"; },
       [](const Element& e) { return e.extras().fault_key == "copy"; }},
      {"a tooltip", [](Element& e) { e.tooltip([](AppWindow&) { return text("tip"); }); },
       [](const Element& e) { return bool(e.extras().tooltip_builder); }},
  };
  for (auto& c : cases) {
    Element copy = kept;
    const Element again = copy;
    c.change(copy);
    EXPECT_TRUE(c.changed(copy)) << c.name;
    for (const Element* other : {&kept, &again}) {
      EXPECT_EQ(hovered(*other), red) << c.name;
      EXPECT_EQ(other->extras().fault_key, "kept") << c.name;
      EXPECT_FALSE(other->extras().tooltip_builder) << c.name;
    }
  }
}

}  // namespace
}  // namespace ui
