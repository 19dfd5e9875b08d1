#pragma once
// The component library's theme: every colour role the settings lay their
// theme's interface colours over, the mode, and the interface fonts. One
// global per application; components read it while they render and paint,
// never keeping a copy, so a wrapper that swaps it around a child restyles
// that child.

#include <string>
#include <vector>

#include "desktop/ui/core/app.hpp"

namespace kit {

enum class Mode : uint8_t { dark, light };

struct Theme {
  Mode mode = Mode::dark;
  // Backgrounds
  ui::Color background, title_bar, tab_bar, list, table, sidebar;
  ui::Color secondary, popover, accordion, group_box, tab;
  // Borders
  ui::Color border, sidebar_border, title_bar_border, input_border, window_border, table_row_border;
  // Hover and selection
  ui::Color list_hover, secondary_hover, accordion_hover, table_hover, sidebar_accent;
  ui::Color list_active, selection, tab_active, table_active, secondary_active;
  // Texts
  ui::Color foreground, popover_foreground, sidebar_foreground, secondary_foreground, tab_active_foreground,
      accent_foreground, sidebar_accent_foreground, muted_foreground, tab_foreground;
  // The accent and what stands on it
  ui::Color primary, primary_hover, primary_active, ring, link, caret, sidebar_primary, primary_foreground,
      sidebar_primary_foreground;
  ui::Color warning, success, danger;
  // The panel colour code blocks and cards sit on.
  ui::Color panel;

  std::string font_family = "Geist";
  float font_size = 13;
  std::string mono_family = "DejaVu Sans Mono";
  // Tried in turn for what mono_family lacks, or when it is not installed:
  // code falls to a monospace face rather than the system's default.
  ui::FontList mono_fallbacks = {"DejaVu Sans Mono"};

  static Theme dark();
  static Theme light();
};

// The application's theme, made dark the first time it is asked for.
Theme& theme(ui::App& app);
// Back to the built-in set of the mode, keeping the fonts.
void set_mode(ui::App& app, Mode mode);

}  // namespace kit
