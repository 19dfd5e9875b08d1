#include "desktop/app/shell/tips.hpp"

#include "desktop/app/shell/color.hpp"
#include "desktop/app/shell/palette.hpp"
#include "desktop/kit/text_input.hpp"
#include "desktop/ui/core/window.hpp"

namespace varlith {

std::string clean_label(std::string_view s) { return kit::clean_input_text(s, false); }

ui::Element tip_view(ui::App& app, std::string text) {
  Palette p = palette(app);
  return ui::div()
      .id("tip")
      .with([](ui::Style& s) {
        s.padding = {ui::rems(0.25f), ui::rems(0.5f), ui::rems(0.25f), ui::rems(0.5f)};
      })
      .rounded(6)
      .border(1, color_of(p.border))
      .bg(color_of(p.panel))
      .text_size(ui::rems(0.75f))
      .text_color(color_of(p.text))
      .child(ui::text(std::move(text)));
}

ui::TooltipBuilder tip_builder(std::string text) {
  // Tips carry names from other machines and programs; they are cleaned
  // when one is shown rather than on every frame that draws its control.
  return [text = std::move(text)](ui::AppWindow& w) { return tip_view(w.app(), clean_label(text)); };
}

ui::TooltipBuilder static_tip(std::string_view text) {
  return [text](ui::AppWindow& w) { return tip_view(w.app(), clean_label(text)); };
}

std::string upgrade_running_tip(std::string_view version) {
  std::string v(version);
  return "Updating kelm to " + (!v.empty() && v[0] == 'v' ? v : "v" + v);
}
std::string upgrade_failed_tip(std::string_view message) { return std::string(message) + " (click to dismiss)"; }
std::string upgrade_done_tip(std::string_view version) { return "kelm was updated to " + std::string(version); }

std::string all_tip(std::string_view what) { return "All " + std::string(what); }

}  // namespace varlith
