#include "desktop/app/views/ci/status_icon.hpp"

#include <cmath>
#include <memory>
#include <mutex>

#include "desktop/app/shell/assets.hpp"
#include "desktop/ui/render/svg.hpp"

namespace varlith::ci_board {

namespace {

using varlith::core::CiCheckState;

float finite_or(float v, float fallback) { return std::isfinite(v) ? v : fallback; }
Hsla finite(Hsla c) { return {finite_or(c.h, 0), finite_or(c.s, 0), finite_or(c.l, 0), finite_or(c.a, 1)}; }

std::shared_ptr<const ui::SvgDocument> spinner() {
  static std::once_flag once;
  static std::shared_ptr<const ui::SvgDocument> doc;
  std::call_once(once, [] {
    if (auto bytes = load_asset("ci/spin.svg"))
      if (auto d = ui::parse_svg(*bytes)) doc = std::make_shared<const ui::SvgDocument>(std::move(*d));
  });
  return doc;
}

ui::Element glyph(const char* text, Hsla color) {
  return ui::text(text).text_size(ui::px(11)).text_color(color_of(color)).no_wrap();
}

}  // namespace

Hsla contrast_color(const Palette& p, Hsla color, float ratio) {
  Hsla background = finite(p.background);
  Hsla bg = composite(finite(p.hover), background);
  Hsla fg = composite(finite(color), background);
  float r = std::isfinite(ratio) ? ratio : 1.0f;
  Rgb3 out = mix_for_contrast(hsl_to_rgb(fg), hsl_to_rgb(finite(p.text)), hsl_to_rgb(bg), r);
  return rgb_to_hsl(out, 1);
}

ui::Element ci_status_icon(CiCheckState state, std::string id, const Palette& p) {
  ui::Element box = ui::div().id(std::move(id)).w(ui::px(12)).grow(0).shrink(0).flex_row().justify(ui::Justify::center)
                        .items(ui::Align::center);
  switch (state) {
    case CiCheckState::Passed: return std::move(box).child(glyph("✓", contrast_color(p, p.success, 3)));
    case CiCheckState::Failed: return std::move(box).child(glyph("✗", contrast_color(p, p.error, 3)));
    case CiCheckState::Skipped: return std::move(box).child(glyph("⁄", p.faint_text));
    case CiCheckState::Neutral: return std::move(box).child(glyph("·", p.faint_text));
    default: break;
  }
  // The running colour is the palette's teal, as the running agents' marks.
  ui::Color tint = color_of(contrast_color(p, p.teal, 3));
  if (auto doc = spinner()) box.child(ui::icon(doc, tint).size(ui::px(9), ui::px(9)).grow(0).shrink(0));
  if (state == CiCheckState::Waiting) box.opacity(0.45f);
  return box;
}

}  // namespace varlith::ci_board
