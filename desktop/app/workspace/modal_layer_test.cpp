// The modal layer: one card at a time, the one registered last among those
// open, and each card's answers going to its own route.
#include <gtest/gtest.h>

#include "desktop/app/testkit/workspace.hpp"
#include "desktop/app/workspace/modal_layer.hpp"

namespace {

using namespace varlith::workspace;

// A card whose openness the test sets; it counts its draws.
struct Card final : api::Modal {
  bool open = false;
  int drawn = 0;
  std::optional<ui::Element> render(api::ItemContext&) override {
    drawn++;
    if (!open) return std::nullopt;
    return ui::div();
  }
};

struct Layer : desk_test::BareWorkspace {
  std::shared_ptr<Card> first = std::make_shared<Card>(), second = std::make_shared<Card>();
  ModalLayer layer;
  void SetUp() override {
    desk_test::BareWorkspace::SetUp();
    for (auto card : {first, second})
      api::register_modal(t.app, [card](ui::App&, const api::ItemArgs&) -> api::ModalHandle { return card; });
    // A maker that makes nothing leaves no card behind.
    api::register_modal(t.app, [](ui::App&, const api::ItemArgs&) -> api::ModalHandle { return nullptr; });
    layer.host(t.app, api::ItemArgs{w});
  }
  bool drawn() {
    api::ItemContext cx{*w, nullptr};
    return layer.render(cx).has_value();
  }
};

TEST_F(Layer, ShowsTheLastRegisteredOfTheOpenCards) {
  ASSERT_EQ(layer.size(), 2u);
  EXPECT_EQ(layer.composer(), nullptr);
  struct Case {
    bool first, second;
    std::optional<std::size_t> shown;
  };
  const Case cases[] = {{false, false, std::nullopt}, {true, false, 0}, {false, true, 1}, {true, true, 1}};
  for (const auto& c : cases) {
    first->open = c.first;
    second->open = c.second;
    EXPECT_EQ(drawn(), c.shown.has_value()) << c.first << c.second;
    EXPECT_EQ(layer.shown(), c.shown) << c.first << c.second;
  }
  // A card over the first one keeps the first from being drawn at all.
  int before = first->drawn;
  EXPECT_TRUE(drawn());
  EXPECT_EQ(first->drawn, before);

  // Hosting again drops the cards made before.
  layer.host(t.app, api::ItemArgs{w});
  EXPECT_EQ(layer.size(), 2u);
  EXPECT_EQ(layer.shown(), std::nullopt);
}

TEST_F(Layer, EachCardsAnswersGoToItsRoute) {
  std::vector<std::string> got;
  layer.route("qr", [&](Workspace&, Cx&, std::string_view a, const std::string& v) {
    got.push_back("qr " + std::string(a) + v);
  });
  layer.route("upgrade", [&](Workspace&, Cx&, std::string_view a, const std::string& v) {
    got.push_back("upgrade " + std::string(a) + " " + v);
  });
  std::vector<bool> taken;
  with([&](Workspace& ws, Cx& cx) {
    taken.push_back(layer.answer(ws, cx, "upgrade", "toggle", "0.4.12"));
    taken.push_back(layer.answer(ws, cx, "qr", "close", ""));
    taken.push_back(layer.answer(ws, cx, "nothing", "close", ""));
  });
  EXPECT_EQ(got, (std::vector<std::string>{"upgrade toggle 0.4.12", "qr close"}));
  EXPECT_EQ(taken, (std::vector<bool>{true, true, false}));
}

}  // namespace
