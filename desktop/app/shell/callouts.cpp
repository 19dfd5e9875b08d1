#include "desktop/app/shell/callouts.hpp"

namespace varlith {

std::string callout_glyph(std::string_view w) {
  if (w == "ok") return "✓";
  if (w == "tip") return "✦";
  if (w == "bad") return "✕";
  if (w == "warn") return "!";
  if (w == "quote") return "❝";
  return "ℹ";
}

Hsla callout_color(std::string_view w, const Palette& p) {
  if (w == "ok") return p.success;
  if (w == "warn") return p.attention;
  if (w == "bad") return p.error;
  if (w == "tip") return {0.479f, 0.660f, 0.504f, 1.0f};
  if (w == "quote") return {0.605f, 0.106f, 0.649f, 1.0f};
  return {0.592f, 0.939f, 0.678f, 1.0f};
}

}  // namespace varlith
