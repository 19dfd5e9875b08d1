// The cards as they are drawn: the rename card's field.
#include "desktop/app/views/cards/cards.hpp"

#include <gtest/gtest.h>

#include "desktop/ui/test/testkit.hpp"

namespace {

using namespace varlith;

// The field is the input's own box, the card's width less its padding, with
// no frame drawn around it: the next box out is the card's.
TEST(RenameCard, TheFieldIsOneBox) {
  for (bool machine : {false, true}) {
    ui::test::TestApp t;
    auto input = t.app.create<kit::TextInput>(t.app, kit::TextInputOptions{.placeholder = "Window name"});
    ui::AppWindow& w = t.open(
        [&](ui::AppWindow& win) {
          return cards::render_rename_card({machine, std::nullopt, false}, input, win, palette(win.app()), {});
        },
        {900, 600});
    auto field = w.bounds_of("rename-input"), card = w.bounds_of("rename-card");
    ASSERT_TRUE(field && card) << machine;
    std::vector<ui::Rect> boxes = ui::test::TestApp::boxes_meeting(w, "rename-input");
    ASSERT_GE(boxes.size(), 2u) << machine;
    EXPECT_FLOAT_EQ(boxes[0].w, field->w) << machine << ": the input's own box";
    EXPECT_FLOAT_EQ(boxes[0].h, field->h) << machine;
    EXPECT_FLOAT_EQ(boxes[1].w, card->w) << machine << ": a frame of its own around the input";
    EXPECT_FLOAT_EQ(boxes[1].h, card->h) << machine;
    EXPECT_NEAR(field->w, card->w - 2 - 2 * 20, 0.01f) << machine << ": as wide as the card holds";
  }
}

}  // namespace
