/*
 * Builds the two built-in themes and gives access to the application's one Theme global. A helper
 * spreads twelve base colours over the many roles, so related roles such as list and table start
 * out equal. Looking the theme up installs the dark set when there is none, and switching modes
 * begins with that lookup, so it also works before anything has asked for a theme.
 */
#include "desktop/kit/theme.hpp"

namespace kit {

namespace {

using ui::Color;

// The twelve colours share one type, so two swapped arguments still compile: both palettes must
// follow this parameter order. Fonts are not set here and keep the defaults of Theme.
Theme from(Mode mode, Color bg, Color fg, Color muted, Color border, Color panel, Color hover, Color selection,
           Color primary, Color on_primary, Color success, Color warning, Color danger) {
  Theme t;
  t.mode = mode;
  t.background = t.title_bar = t.tab_bar = t.list = t.table = t.sidebar = bg;
  t.secondary = t.popover = t.accordion = t.group_box = t.tab = t.panel = panel;
  t.border = t.sidebar_border = t.title_bar_border = t.input_border = t.window_border = t.table_row_border = border;
  t.list_hover = t.secondary_hover = t.accordion_hover = t.table_hover = t.sidebar_accent = hover;
  t.list_active = t.selection = t.tab_active = t.table_active = t.secondary_active = selection;
  t.foreground = t.popover_foreground = t.sidebar_foreground = t.secondary_foreground = t.tab_active_foreground =
      t.accent_foreground = t.sidebar_accent_foreground = fg;
  t.muted_foreground = t.tab_foreground = muted;
  t.primary = t.ring = t.link = t.caret = t.sidebar_primary = primary;
  t.primary_hover = {primary.r, primary.g, primary.b, 0.9f};
  t.primary_active = {primary.r, primary.g, primary.b, 0.8f};
  t.primary_foreground = t.sidebar_primary_foreground = on_primary;
  t.success = success;
  t.warning = warning;
  t.danger = danger;
  return t;
}

}  // namespace

Theme Theme::dark() {
  return from(Mode::dark, Color::hex(0x1c1c1f), Color::hex(0xe4e4e7), Color::hex(0xa1a1aa), Color::hex(0x3f3f46),
              Color::hex(0x27272a), Color::hex(0x303036), Color::hex(0x2f4a7a), Color::hex(0x3b82f6),
              Color::hex(0xffffff), Color::hex(0x22c55e), Color::hex(0xf59e0b), Color::hex(0xef4444));
}

Theme Theme::light() {
  return from(Mode::light, Color::hex(0xffffff), Color::hex(0x18181b), Color::hex(0x71717a), Color::hex(0xe4e4e7),
              Color::hex(0xf4f4f5), Color::hex(0xececef), Color::hex(0xcfe0fc), Color::hex(0x2563eb),
              Color::hex(0xffffff), Color::hex(0x16a34a), Color::hex(0xd97706), Color::hex(0xdc2626));
}

Theme& theme(ui::App& app) {
  if (Theme* t = app.try_global<Theme>()) return *t;
  app.set_global(Theme::dark());
  return *app.try_global<Theme>();
}

void set_mode(ui::App& app, Mode mode) {
  Theme& t = theme(app);
  Theme fresh = mode == Mode::dark ? Theme::dark() : Theme::light();
  // A fresh theme carries the default fonts, so without these copies a mode switch would put the
  // size back to 13. They are read before set_global installs the replacement.
  fresh.font_family = t.font_family;
  fresh.font_size = t.font_size;
  fresh.mono_family = t.mono_family;
  fresh.mono_fallbacks = t.mono_fallbacks;
  app.set_global(std::move(fresh));
}

}  // namespace kit
