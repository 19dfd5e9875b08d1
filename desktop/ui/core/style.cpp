/*
 * Converts colours between RGB and hue, saturation and lightness, and fills a text style's empty
 * fields from its parent's.
 */
#include "desktop/ui/core/style.hpp"

#include <algorithm>
#include <cmath>

namespace ui {

Color Hsla::rgb() const {
  float hh = h - std::floor(h);
  auto hue = [](float p, float q, float t) {
    // With hh in [0, 1) and shifts of a third, one turn either way is enough.
    if (t < 0) t += 1;
    if (t > 1) t -= 1;
    if (t < 1.0f / 6) return p + (q - p) * 6 * t;
    if (t < 0.5f) return q;
    if (t < 2.0f / 3) return p + (q - p) * (2.0f / 3 - t) * 6;
    return p;
  };
  if (s <= 0) return {l, l, l, a};
  float q = l < 0.5f ? l * (1 + s) : l + s - l * s;
  float p = 2 * l - q;
  return {hue(p, q, hh + 1.0f / 3), hue(p, q, hh), hue(p, q, hh - 1.0f / 3), a};
}

Hsla Hsla::from(Color c) {
  float mx = std::max({c.r, c.g, c.b}), mn = std::min({c.r, c.g, c.b});
  float l = (mx + mn) / 2;
  // Greys, black and white leave here, so the divisions below never see a zero d.
  if (mx == mn) return {0, 0, l, c.a};
  float d = mx - mn;
  float s = l > 0.5f ? d / (2 - mx - mn) : d / (mx + mn);
  float h;
  // Adding 6 keeps the hue from going negative: (1, 0, 0.5) gives -0.5 + 6 = 5.5 sixths.
  if (mx == c.r) h = (c.g - c.b) / d + (c.g < c.b ? 6 : 0);
  else if (mx == c.g) h = (c.b - c.r) / d + 2;
  else h = (c.r - c.g) / d + 4;
  return {h / 6, s, l, c.a};
}

// Lengths are copied unresolved; p must have inherited already for a grandparent's values to
// arrive.
void TextStyle::inherit(const TextStyle& p) {
  if (!family) family = p.family;
  if (!fallbacks) fallbacks = p.fallbacks;
  if (!size) size = p.size;
  if (!weight) weight = p.weight;
  if (!italic) italic = p.italic;
  if (!color) color = p.color;
  if (!line_height) line_height = p.line_height;
  if (!underline) underline = p.underline;
  if (!underline_color) underline_color = p.underline_color;
  if (!strikethrough) strikethrough = p.strikethrough;
  if (!background) background = p.background;
  if (!no_wrap) no_wrap = p.no_wrap;
  if (!ellipsis) ellipsis = p.ellipsis;
}

}  // namespace ui
