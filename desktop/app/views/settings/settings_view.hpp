#pragma once
// The settings page: a search field, five sections of setting tiles, the
// sample terminal, the terminal theme gallery with its import, start at
// login, the skills buttons, and the paths of the settings and the log;
// also the few handlers outside the page that change settings the same way.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app/shell/opener.hpp"
#include "desktop/app/views/settings/login_item.hpp"
#include "desktop/kit/select.hpp"
#include "desktop/kit/text_input.hpp"
#include "desktop/ui/core/window.hpp"

namespace varlith {

struct SettingsView {
  LoginItemStatus login_status;
  std::string query;  // trimmed and lower-cased
  std::vector<ui::Subscription> subscriptions;
  std::optional<std::string> import_message, login_message;
  ui::FocusHandle focus_handle;
  ui::Entity<kit::Select> font_picker;
  ui::Entity<kit::TextInput> search_input;
  ui::ScrollHandle scroll_handle;
  bool narrow = false;
};

// What the page asks other parts of the app for, installed by their owners
// (the update check, the usage guard switch); their controls stay disabled
// while unset.
struct SettingsHooks {
  std::function<void(ui::App&)> check_updates;
  std::function<void(ui::App&, bool on)> set_usage_guard;
};

ui::Entity<SettingsView> new_settings_view(ui::AppWindow& w, ui::App& app);
ui::Element render_settings_view(const ui::Entity<SettingsView>& view, ui::AppWindow& w);

// Whether a tile shows for the query: an empty query, or the query in the
// lower-cased label or hint.
bool matches_filter(std::string_view query, std::string_view label, std::optional<std::string_view> hint);
// Full Unicode lower case.
std::string lower_text(std::string_view s);
// The tile with id "tile-{id}" (its label "tile-{id}-label"), or none when
// the query rejects it.
std::optional<ui::Element> settings_tile(std::string_view query, bool narrow, const std::string& id,
                                         const std::string& label, std::optional<std::string> hint,
                                         ui::Element control, ui::App& app);
// "MesloLGS NF", then the monospace-looking names, then the others.
std::vector<std::string> font_family_list(ui::App& app);
std::vector<std::string> font_family_list_of(std::vector<std::string> names);
std::pair<std::vector<std::string>, std::vector<std::string>> monospace_font_families(const std::vector<std::string>& names);

// Reads each file (regular files only, at most 256 KB) and imports it; the
// failures become the page's import message, the good themes are stored.
void import_theme_files(SettingsView& view, const std::vector<std::string>& paths, ui::App& app);
// The bytes of a theme file, or why it is not read: not a regular file, or
// larger than 256 KB.
varlith::core::Result<std::string> read_theme_file(const std::string& path);
// The import tile's click: the platform's file dialog (files only, several
// at once); the paths it answers with are imported while the view lives.
void pick_theme_files(const ui::WeakEntity<SettingsView>& view, ui::AppWindow& w);
void set_login_item(SettingsView& view, bool on, ui::App& app);
// The message after the start-at-login switch was used.
std::optional<std::string> login_message_for(bool wanted, const LoginItemStatus& now,
                                             const std::optional<std::string>& failure);
void remove_custom_theme(ui::App& app, const std::string& id);
void select_theme(ui::App& app, const std::string& id);

// The main window's text size actions, the agent chart's corner button and
// the What's new page's download link.
void font_bigger(ui::App& app);
void font_smaller(ui::App& app);
void font_reset(ui::App& app);
void move_agent_chart(ui::App& app);

}  // namespace varlith#include "desktop/app/shell/opener.hpp"

