#include "desktop/app/workspace/header_pieces.hpp"

#include <cmath>

#include "desktop/app/workspace/frame.hpp"
#include "desktop/core/files.hpp"

namespace varlith::workspace {

namespace {

using ui::px;

ui::Color hp_color(Hsla h) { return color_of(h); }
Hsla hp_at(Hsla h, float f) {
  h.a *= f;
  return h;
}

// The 15 × 12 outline every icon but "open beside" starts from.
ui::Element icon_frame(const Palette& p, float w = 15) {
  return ui::div().w(px(w)).h(px(12)).shrink(0).rounded(2).border(1, hp_color(p.muted_text)).overflow_hidden();
}

ui::Element icon_of(PaneIcon icon, const Palette& p) {
  ui::Color line = hp_color(p.muted_text);
  switch (icon) {
    case PaneIcon::split_right:
    case PaneIcon::split_down: {
      bool right = icon == PaneIcon::split_right;
      ui::Element first = ui::div().grow().basis(px(0)).with([line, right](ui::Style& s) {
        (right ? s.border.right : s.border.bottom) = 1;
        s.border_color = line;
      });
      ui::Element frame = icon_frame(p);
      if (right) frame.flex_row();
      else frame.flex_col();
      return std::move(frame).child(std::move(first)).child(ui::div().grow().basis(px(0)));
    }
    case PaneIcon::zoom:
      return icon_frame(p).p(px(2)).child(
          ui::div().w(ui::pct(100)).h(ui::pct(100)).rounded(1).bg(hp_color(hp_at(p.muted_text, 0.6f))));
    case PaneIcon::open_beside:
      break;
  }
  return ui::div()
      .flex_row()
      .gap(2)
      .child(icon_frame(p, 7))
      .child(icon_frame(p, 7).bg(hp_color(hp_at(p.muted_text, 0.35f))));
}

// A colour channel that is not a number reads as 0, so no theme makes the
// maths below leave the finite numbers.
float channel(float x) { return std::isfinite(x) ? std::clamp(x, 0.0f, 1.0f) : 0.0f; }
Rgb3 finite_rgb(Rgb3 c) { return {channel(c.r), channel(c.g), channel(c.b)}; }

}  // namespace

ui::Element pane_icon_button(std::string id, PaneIcon icon, std::string tooltip, const Palette& p) {
  return ui::div()
      .id(std::move(id))
      .flex_row()
      .items(ui::Align::center)
      .shrink(0)
      .p(px(4))
      .rounded(6)
      .cursor(ui::CursorShape::hand)
      .hover([h = hp_color(p.hover)](ui::Style& s) { s.background = h; })
      .tooltip(tip_builder(std::move(tooltip)))
      .child(icon_of(icon, p));
}

Hsla mix_for_contrast_hsla(Rgb3 background, Rgb3 target, float start, float min_ratio) {
  Rgb3 bg = q8(finite_rgb(background)), to = q8(finite_rgb(target));
  // Kept inside 0..1: a step of 0.01 from far below would never get there.
  float t = std::isfinite(start) ? std::clamp(start, 0.0f, 1.0f) : 1.0f;
  while (t < 1) {
    Rgb3 m = mix(bg, to, t);
    if (contrast_wcag(m, bg) >= min_ratio) return rgb_to_hsl(m, 1);
    t = std::min(t + 0.01f, 1.0f);
  }
  return rgb_to_hsl(to, 1);
}

std::map<std::pair<std::string, std::int64_t>, std::string> waiting_map_of(
    const std::vector<varlith::core::agents::AgentPane>& rows) {
  std::map<std::pair<std::string, std::int64_t>, std::string> out;
  for (auto& r : rows) {
    if (!r.prompt) continue;
    const auto& pr = *r.prompt;
    // The agent's own words, without controls and cut whole characters at
    // 80, so that no answer can draw what it likes or split a sequence.
    std::string text = "a question";
    for (const std::string* part : {&pr.title, &pr.question, &pr.tool, &pr.kind}) {
      std::string clean(varlith::core::trim(clean_label(varlith::core::utf8_lossy(*part))));
      if (clean.empty()) continue;
      std::size_t at = 0, scalars = 0;
      while (at < clean.size() && scalars < 80) {
        at++;
        while (at < clean.size() && (static_cast<unsigned char>(clean[at]) & 0xC0) == 0x80) at++;
        scalars++;
      }
      clean.resize(at);
      text = std::move(clean);
      break;
    }
    // A later row of the same window wins.
    out.insert_or_assign(std::pair{r.session, r.window}, std::move(text));
  }
  return out;
}

}  // namespace varlith::workspace
