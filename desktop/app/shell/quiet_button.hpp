#pragma once
// A small text button of a page's header or footer: muted text that takes
// the text colour over the hover background, with the horizontal padding
// given in rem.

#include <string>

#include "desktop/app/shell/color.hpp"
#include "desktop/app/shell/palette.hpp"
#include "desktop/ui/core/element.hpp"

namespace varlith {

inline ui::Element quiet_button(std::string id, std::string label, const Palette& p, float padding_rem) {
  return ui::text(std::move(label))
      .id(std::move(id))
      .with([padding_rem](ui::Style& s) { s.padding = {ui::px(0), ui::rems(padding_rem), ui::px(0), ui::rems(padding_rem)}; })
      .rounded(4)
      .text_size(ui::rems(0.75f))
      .text_color(color_of(p.muted_text))
      .cursor(ui::CursorShape::hand)
      .hover([h = color_of(p.hover), t = color_of(p.text)](ui::Style& s) {
        s.background = h;
        s.text.color = t;
      });
}

}  // namespace varlith
