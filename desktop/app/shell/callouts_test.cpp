// Callout signs and colours: every class word, and a word that is none.
#include <gtest/gtest.h>

#include "desktop/app/shell/callouts.hpp"

namespace {

TEST(Callouts, EachClassHasItsSignAndColourAndAnyOtherIsANote) {
  // The three palette colours differ in hue, so a class that took the wrong one would fail.
  varlith::Palette p{};
  p.success = {0.1f, 0.5f, 0.5f, 1};
  p.error = {0.2f, 0.5f, 0.5f, 1};
  p.attention = {0.3f, 0.5f, 0.5f, 1};
  // Packs a colour as 0xRRGGBB. Adding 0.5 before the cast rounds instead of truncating, so a
  // channel that comes out just under 45 still gives 0x2D.
  auto hex = [](varlith::Hsla c) {
    auto rgb = varlith::q8(varlith::hsl_to_rgb(c));
    return (std::uint32_t(rgb.r * 255 + 0.5f) << 16) | (std::uint32_t(rgb.g * 255 + 0.5f) << 8) | std::uint32_t(rgb.b * 255 + 0.5f);
  };
  // With palette set the colour must equal that entry exactly; otherwise fixed holds the expected
  // hex value, and its 0 in the palette rows is not read.
  struct Case {
    const char* name;
    std::string_view glyph;
    std::optional<varlith::Hsla> palette;
    std::uint32_t fixed;
  } cases[] = {
      {"ok", "✓", p.success, 0},          {"tip", "✦", std::nullopt, 0x2DD4BF}, {"bad", "✕", p.error, 0},
      {"warn", "!", p.attention, 0},      {"quote", "❝", std::nullopt, 0x9CA3AF}, {"note", "ℹ", std::nullopt, 0x60A5FA},
      {"Tip", "ℹ", std::nullopt, 0x60A5FA}, {"", "ℹ", std::nullopt, 0x60A5FA},
  };
  for (auto& c : cases) {
    EXPECT_EQ(varlith::callout_glyph(c.name), c.glyph) << c.name;
    auto color = varlith::callout_color(c.name, p);
    if (c.palette) EXPECT_EQ(color, *c.palette) << c.name;
    else EXPECT_EQ(hex(color), c.fixed) << c.name;
  }
}

}  // namespace
