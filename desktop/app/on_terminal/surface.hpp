#pragma once
// The wrapper that draws a view standing in for a terminal (a chat view, a
// sub-view) in the terminal's own colours and at the terminal's text size.

#include <functional>

#include "desktop/app/shell/color.hpp"
#include "desktop/core/state/theme.hpp"
#include "desktop/kit/theme.hpp"
#include "desktop/ui/core/element.hpp"

namespace varlith::on_terminal {

// The component theme with its colour roles taken from the terminal theme.
kit::Theme derived_theme(const kit::Theme& base, const varlith::core::state::TerminalTheme& term);
// Pixels per rem for a terminal font size: 16 at 13.
float surface_rem(float font_size);

// Puts `theme` in place of the application's component theme for its
// lifetime, so the swap is undone on every way out of a phase, a throw
// included; nested swaps unwind in order.
class ThemeSwap {
 public:
  ThemeSwap(ui::App& app, const kit::Theme& theme);
  ~ThemeSwap();
  ThemeSwap(const ThemeSwap&) = delete;
  ThemeSwap& operator=(const ThemeSwap&) = delete;

 private:
  ui::App& app_;
  kit::Theme saved_;
};

// The view built by `render` under the derived theme and the terminal's
// rem; its custom elements and canvases lay out, prepaint and paint under
// the same theme.
ui::Element terminal_surface(const std::function<ui::Element()>& render, ui::App& app);

}  // namespace varlith::on_terminal
