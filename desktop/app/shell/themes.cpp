#include "desktop/app/shell/themes.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "desktop/app/shell/assets.hpp"
#include "desktop/app/shell/color.hpp"
#include "desktop/core/state/theme.hpp"
#include "desktop/kit/theme.hpp"
#include "desktop/ui/core/window.hpp"

namespace varlith {

namespace st = varlith::core::state;

namespace {
std::shared_mutex& theme_lock() {
  static std::shared_mutex m;
  return m;
}
TerminalTheme& theme_slot() {
  static TerminalTheme t = st::theme_by_id(st::kDefaultThemeId);
  return t;
}
ui::Color color_from(st::Rgb c, float alpha = 1) {
  Hsla h = rgb_to_hsl(rgb_of(c.r, c.g, c.b), alpha);
  return color_of(h);
}
}  // namespace

TerminalTheme current_theme() {
  std::shared_lock l(theme_lock());
  return theme_slot();
}

std::array<std::optional<st::Rgb>, 6> current_theme_roles() {
  std::shared_lock l(theme_lock());
  std::array<std::optional<st::Rgb>, 6> out;
  for (size_t i = 0; i < 6; i++) out[i] = theme_slot().ui[12 + i];
  return out;
}

std::string current_theme_id() {
  std::shared_lock l(theme_lock());
  return std::string(theme_slot().id);
}

const Settings& settings(ui::App& app) {
  if (auto* s = app.try_global<Settings>()) return *s;
  app.set_global(st::default_settings());
  return *app.try_global<Settings>();
}

bool appearance_is_light(st::Appearance a) { return a == st::Appearance::Light; }

void apply_settings(ui::App& app) {
  Settings s = settings(app);
  st::set_custom_themes(st::custom_themes(s.themes));
  bool light = appearance_is_light(s.appearance);
  std::string id = s.theme;
  if (light && id == st::kDefaultThemeId) id = "light";
  TerminalTheme theme = st::theme_by_id(id);
  {
    std::unique_lock l(theme_lock());
    theme_slot() = theme;
  }
  kit::set_mode(app, theme.appearance == st::ThemeAppearance::Light ? kit::Mode::light : kit::Mode::dark);
  kit::Theme& t = kit::theme(app);
  t.font_family = "Geist";
  t.font_size = 13;
  t.mono_family = s.fontFamily;
  t.mono_fallbacks = terminal_font(s.fontFamily, false, false).fallbacks;
  auto set = [&](size_t slot, std::initializer_list<ui::Color*> roles) {
    if (!theme.ui[slot]) return;
    ui::Color c = color_from(*theme.ui[slot]);
    for (ui::Color* r : roles) *r = c;
  };
  set(0, {&t.background, &t.title_bar, &t.tab_bar, &t.list, &t.table});
  set(1, {&t.sidebar});
  set(2, {&t.secondary, &t.popover, &t.accordion, &t.group_box, &t.tab, &t.panel});
  set(3, {&t.border, &t.sidebar_border, &t.title_bar_border, &t.input_border, &t.window_border, &t.table_row_border});
  set(4, {&t.list_hover, &t.secondary_hover, &t.accordion_hover, &t.table_hover, &t.sidebar_accent});
  set(5, {&t.list_active, &t.selection, &t.tab_active, &t.table_active, &t.secondary_active});
  set(6, {&t.foreground, &t.popover_foreground, &t.sidebar_foreground, &t.secondary_foreground,
          &t.tab_active_foreground, &t.accent_foreground, &t.sidebar_accent_foreground});
  set(7, {&t.muted_foreground, &t.tab_foreground});
  if (auto accent = theme.ui[8]) {
    ui::Color c = color_from(*accent);
    t.primary = t.ring = t.link = t.caret = t.sidebar_primary = c;
    t.primary_hover = color_from(*accent, 0.9f);
    t.primary_active = color_from(*accent, 0.8f);
    float lightness = rgb_to_hsl(rgb_of(accent->r, accent->g, accent->b)).l;
    t.primary_foreground = t.sidebar_primary_foreground = lightness > 0.6f ? ui::Color{0, 0, 0, 1} : ui::Color{1, 1, 1, 1};
  }
  set(9, {&t.warning});
  set(10, {&t.success});
  set(11, {&t.danger});
  for (ui::AppWindow* w : app.windows()) w->refresh();
}

void update_settings(ui::App& app, const std::function<void(Settings&)>& change) {
  Settings next = settings(app);
  change(next);
  next.fontSize = std::clamp(next.fontSize, 8.0f, 28.0f);
  next.lineHeight = std::clamp(next.lineHeight, 1.0f, 2.0f);
  next.sidebarFontSize = std::clamp(next.sidebarFontSize, 12.0f, 20.0f);
  if (next == settings(app)) return;
  st::save_settings(next);
  app.set_global(std::move(next));
  apply_settings(app);
  for (ui::AppWindow* w : app.windows()) w->refresh();
}

void apply_synced_settings(ui::App& app, const st::TerminalSettings& synced) {
  update_settings(app, [&](Settings& s) {
    s.fontFamily = synced.fontFamily;
    s.fontSize = synced.fontSize;
    s.lineHeight = synced.lineHeight;
    s.theme = synced.theme;
    s.cursor = synced.cursor == "underline" ? st::Cursor::Underline
               : synced.cursor == "beam"    ? st::Cursor::Beam
                                            : st::Cursor::Block;
    s.cursorBlink = synced.cursorBlink;
    // Synced values come from other machines: the scrollback is kept in the
    // range a load would bring it to, and no more themes than are ever used.
    s.scrollback = std::clamp<std::uint64_t>(synced.scrollback, 100, 100000);
    s.copyOnSelect = synced.copyOnSelect;
    s.optionAsMeta = synced.optionAsMeta;
    s.themes.clear();
    for (auto& t : synced.themes)
      if (s.themes.size() < 16) s.themes.push_back(st::theme_to_json(t));
  });
}

void dismiss_skills_card(ui::App& app) {
  update_settings(app, [](Settings& s) { s.skillsCardDismissed = true; });
}

}  // namespace varlith
