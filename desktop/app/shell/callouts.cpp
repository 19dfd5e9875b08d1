#include "desktop/app/shell/callouts.hpp"

namespace varlith {

namespace {

// Hue in degrees, saturation and lightness in percent, as the colours are
// written down.
constexpr Hsla fixed(float h, float s, float l) { return {h / 360.f, s / 100.f, l / 100.f, 1}; }

}  // namespace

std::string_view callout_glyph(std::string_view c) {
  if (c == "ok") return "✓";
  if (c == "tip") return "✦";
  if (c == "bad") return "✕";
  if (c == "warn") return "!";
  if (c == "quote") return "❝";
  return "ℹ";
}

Hsla callout_color(std::string_view c, const Palette& p) {
  if (c == "ok") return p.success;
  if (c == "tip") return fixed(172.5f, 66.0f, 50.4f);   // #2DD4BF
  if (c == "bad") return p.error;
  if (c == "warn") return p.attention;
  if (c == "quote") return fixed(217.9f, 10.6f, 64.9f);  // #9CA3AF
  return fixed(213.1f, 93.9f, 67.8f);                    // #60A5FA
}

}  // namespace varlith
