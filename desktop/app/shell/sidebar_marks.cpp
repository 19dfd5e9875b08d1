#include "desktop/app/shell/sidebar_marks.hpp"

#include <fmt/format.h>

#include "desktop/app/shell/tips.hpp"

namespace varlith {

namespace {
using ui::px;
ui::Color sm_color(Hsla h) { return color_of(h); }
}  // namespace

ui::Element role_pill(std::string id, std::string tooltip, const Palette& p) {
  Hsla ring = p.accent;
  ring.a *= 0.7f;
  return ui::div()
      .id(std::move(id))
      .shrink(0)
      .grow(0)
      .w(px(7))
      .h(px(7))
      .rounded(3.5f)
      .border(1, sm_color(ring))
      .tooltip(tip_builder(std::move(tooltip)));
}

ui::Element outline_chip(std::string id, std::string label, Hsla color, float padding) {
  return ui::div()
      .id(std::move(id))
      .shrink(0)
      .grow(0)
      .with([padding](ui::Style& s) {
        s.padding.left = px(padding);
        s.padding.right = px(padding);
      })
      .rounded(4)
      .border(1, sm_color(color))
      .text_size(px(10))
      .text_color(sm_color(color))
      .no_wrap()
      .child(ui::text(std::move(label)));
}

ui::Element team_badge(std::string id, std::size_t workers, bool short_form, const Palette& p, float padding) {
  std::string count = workers == 1 ? std::string("1 worker") : fmt::format("{} workers", workers);
  return outline_chip(std::move(id), short_form ? std::string("team") : fmt::format("team of {}", workers), p.teammate,
                      padding)
      .tooltip(tip_builder(fmt::format("Leads a team of {}, adopted as one worker: it reports for them", count)));
}

ui::Element machine_mark(std::string id, std::string tooltip, const Palette& p) {
  Hsla c = p.accent;
  c.a *= 0.7f;
  return ui::div()
      .id(std::move(id))
      .shrink(0)
      .grow(0)
      .flex_row()
      .items(ui::Align::center)
      .gap(1)
      .child(ui::div().shrink(0).w(px(10)).h(px(7)).rounded(1.5f).border(1, sm_color(c)))
      .child(ui::div().shrink(0).w(px(5)).h(px(1)).rounded(0.5f).bg(sm_color(c)))
      .tooltip(tip_builder(std::move(tooltip)));
}

}  // namespace varlith
