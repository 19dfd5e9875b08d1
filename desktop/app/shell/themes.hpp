#pragma once
// The terminal theme in effect and the settings laid over the interface:
// which theme the settings choose, the component theme's mode, fonts and
// colours, and the one routine every settings change goes through.

#include <array>
#include <functional>
#include <optional>
#include <string>

#include "desktop/core/state/settings.hpp"
#include "desktop/ui/core/app.hpp"

namespace varlith {

using varlith::core::state::Settings;
using varlith::core::state::TerminalTheme;

// The process-wide theme in effect (the default theme until the first
// apply_settings); only apply_settings writes it.
TerminalTheme current_theme();
// Slots 12 to 17 (coordinator, worker, team, subagent, session, warning)
// and the id, each copied under the shared lock.
std::array<std::optional<varlith::core::state::Rgb>, 6> current_theme_roles();
std::string current_theme_id();

// The Settings global (the defaults until one is installed).
const Settings& settings(ui::App& app);
// Whether the appearance resolves to light. X11 reports no appearance of
// its own, so "system" is dark.
bool appearance_is_light(varlith::core::state::Appearance a);
// Chooses and publishes the theme, then lays it over the component theme.
void apply_settings(ui::App& app);
// Runs change on a copy, keeps three numbers in range and, only when the
// result differs, saves it, installs it, applies it and redraws.
void update_settings(ui::App& app, const std::function<void(Settings&)>& change);
// The account's ten terminal keys laid over the settings (a cursor other
// than "beam" or "underline" is the block; the user themes replace the
// list), through update_settings.
void apply_synced_settings(ui::App& app, const varlith::core::state::TerminalSettings& synced);
// Retires the sidebar's skills card for good.
void dismiss_skills_card(ui::App& app);

}  // namespace varlith
