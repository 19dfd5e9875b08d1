// The header's small pieces: icon buttons, the contrast mix, and the
// waiting map.
#include <gtest/gtest.h>

#include <cmath>

#include "desktop/app/testkit/workspace.hpp"
#include "desktop/app/workspace/header_pieces.hpp"

namespace {

using namespace varlith;
using namespace varlith::workspace;

// Checks all four components, since a NaN in any one of them would be enough to spoil a colour.
bool finite(Hsla c) { return std::isfinite(c.h) && std::isfinite(c.s) && std::isfinite(c.l) && std::isfinite(c.a); }

TEST(ContrastMix, StartsAtTheFactorAndEndsAtTheTarget) {
  Rgb3 dark = rgb_hex(0x1e1e1e), white = kWhite;
  // Met at once: the start mix itself.
  Hsla got = mix_for_contrast_hsla(dark, white, 0.62f, 4.5f);
  // The mix at 0.62 is about 7:1 against the dark grey, above 4.5, so the loop returns on its
  // first pass. The exact comparison relies on both inputs already being 8-bit colours, which the
  // quantising step leaves as they are.
  EXPECT_EQ(got, rgb_to_hsl(mix(dark, white, 0.62f), 1));
  // Never met: the target.
  Rgb3 grey = rgb_hex(0x808080), near = rgb_hex(0x8a8a8a);
  // Even the full target is only about 1.1:1 against this grey, so the steps run out at 1.
  EXPECT_EQ(mix_for_contrast_hsla(grey, near, 0.55f, 3.5f), rgb_to_hsl(near, 1));
  // A start of 1 skips the loop, so the ratio is not looked at.
  EXPECT_EQ(mix_for_contrast_hsla(dark, white, 1.0f, 99.0f), rgb_to_hsl(white, 1));
  // Reached part way: readable, and no further than the first step that is.
  Hsla part = mix_for_contrast_hsla(dark, white, 0.0f, 4.5f);
  Rgb3 part_rgb = hsl_to_rgb(part);
  // Slightly under the 4.5 asked for, to leave room for rounding on the way through HSL and back.
  EXPECT_GE(contrast_wcag(part_rgb, dark), 4.4f);
  // The search stops near a mix of 0.46, a lightness of about 0.52; white itself would give 1.
  EXPECT_LT(part.l, 0.9f);
  EXPECT_EQ(part.a, 1);
  // Finite for every theme: lightness 0 and 1, not-a-number, odd factors.
  struct Case {
    Rgb3 bg, to;
    float start, ratio;
  } cases[] = {
      {kBlack, kBlack, 0.55f, 3.5f}, {kWhite, kWhite, 0.62f, 4.5f}, {kBlack, kWhite, -1e30f, 4.5f},
      {{NAN, NAN, NAN}, kWhite, 0.55f, 3.5f}, {kWhite, {INFINITY, 0, -1}, NAN, NAN}, {kBlack, kWhite, 1e30f, 0},
  };
  // The huge negative start is clamped to 0, as adding 0.01 to -1e30 changes nothing and the loop
  // would not end. A NaN start counts as 1, which returns the target with its infinite and
  // negative channels brought to 0.
  for (auto& c : cases) EXPECT_TRUE(finite(mix_for_contrast_hsla(c.bg, c.to, c.start, c.ratio)));
}

TEST(WaitingMap, PromptTextOrAQuestion) {
  varlith::core::agents::AgentPane asks, silent, idle;
  asks.session = "desk", asks.window = 2, asks.prompt = varlith::core::agents::Prompt{.question = "Proceed?"};
  silent.session = "desk", silent.window = 3, silent.prompt = varlith::core::agents::Prompt{};
  idle.session = "desk", idle.window = 4;
  auto m = waiting_map_of({asks, silent, idle});
  // Counted before the lookups below, because operator[] would insert a missing key. An empty
  // prompt still makes an entry; a row without a prompt makes none.
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ((m[{"desk", 2}]), "Proceed?");
  EXPECT_EQ((m[{"desk", 3}]), "a question");

  // The first text that is not blank, title first; controls gone, cut at 80
  // characters; a later row of the window wins.
  auto prompt = [](std::int64_t window, varlith::core::agents::Prompt p) {
    varlith::core::agents::AgentPane a;
    a.session = "desk", a.window = window, a.prompt = std::move(p);
    return a;
  };
  std::string long_text;
  for (int i = 0; i < 90; i++) long_text += "é";
  auto n = waiting_map_of({
      prompt(1, {.kind = "permission", .title = "  ", .question = " Run\x1b[2J it? "}),
      prompt(2, {.kind = "permission", .title = "Edit", .question = "q"}),
      prompt(3, {.kind = "k", .tool = "Bash"}),
      prompt(4, {.kind = "plan"}),
      prompt(5, {.title = long_text}),
      prompt(2, {.question = "later"}),
  });
  // Only the escape byte is dropped; the printable rest of the sequence stays.
  EXPECT_EQ((n[{"desk", 1}]), "Run[2J it?");
  EXPECT_EQ((n[{"desk", 2}]), "later");
  EXPECT_EQ((n[{"desk", 3}]), "Bash");
  EXPECT_EQ((n[{"desk", 4}]), "plan");
  // Each "é" is two bytes in UTF-8, so 80 characters are 160 bytes.
  EXPECT_EQ((n[{"desk", 5}]), long_text.substr(0, 160));
}

struct Pieces : desk_test::BareWorkspace {
  Workspace& ws() { return const_cast<Workspace&>(e->read(t.app)); }
  static std::string text_of(const ui::Element& e) {
    std::string s = e.text;
    for (auto& c : e.children) s += text_of(c);
    return s;
  }
  // Tooltips are built on demand, so the builder has to be run against the window to read its
  // text.
  std::string tip_of(const ui::Element& e) { return e.tooltip_builder ? text_of(e.tooltip_builder(*w)) : ""; }
};

TEST_F(Pieces, IconButtonsDrawTheirIcons) {
  Palette p = palette(t.app);
  struct Case {
    PaneIcon icon;
    std::size_t parts;
    bool row;
  } cases[] = {{PaneIcon::split_right, 2, true},
               {PaneIcon::split_down, 2, false},
               {PaneIcon::zoom, 1, true},
               {PaneIcon::open_beside, 2, true}};
  for (auto& c : cases) {
    ui::Element b = pane_icon_button("split-right-3", c.icon, "Split the pane right (Ctrl+Shift+D)", p);
    EXPECT_EQ(b.id_, "split-right-3");
    EXPECT_EQ(tip_of(b), "Split the pane right (Ctrl+Shift+D)");
    // Fatal on failure, because children[0] is read next.
    ASSERT_EQ(b.children.size(), 1u);
    const ui::Element& icon = b.children[0];
    EXPECT_EQ(icon.children.size(), c.parts);
    if (c.icon == PaneIcon::split_right) {
      EXPECT_EQ(icon.children[0].style.border.right, 1);
    }
    if (c.icon == PaneIcon::split_down) {
      EXPECT_EQ(icon.style.direction, ui::FlexDirection::column);
      EXPECT_EQ(icon.children[0].style.border.bottom, 1);
    }
  }
}

}  // namespace
