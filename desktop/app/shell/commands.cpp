/*
 * Flattens the application's menus and view actions into one list of commands, each with its menu
 * path, label, shortcut text and action, and narrows that list by a typed query. Menus are walked
 * first and view actions appended after, and an action equal to one already listed is dropped, so
 * the menu's wording wins. Filtering returns positions in the list it was given, so they hold only
 * while that list is unchanged.
 */
#include "desktop/app/shell/commands.hpp"

#include <algorithm>
#include <cctype>

#include "desktop/app/shell/actions.hpp"
#include "desktop/app/shell/view_actions.hpp"

namespace varlith {

namespace {

// The cast matters: tolower on a negative char, as bytes above 127 can be, is undefined.
std::string folded(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Depth first, in menu order. A submenu extends the path, so an item under Recent in File gets
// "File › Recent" as its menu.
void collect(const std::vector<ui::MenuItem>& items, const std::string& menu, const ui::Keymap* keymap,
             std::vector<Command>& out) {
  for (auto& m : items) {
    if (m.kind == ui::MenuItem::Kind::submenu) {
      collect(m.items, menu + " › " + m.label, keymap, out);
      continue;
    }
    if (m.kind != ui::MenuItem::Kind::action || !m.action || is_information_line(*m.action)) continue;
    bool seen = std::any_of(out.begin(), out.end(), [&](const Command& c) { return c.action->equals(*m.action); });
    if (seen) continue;
    // The action is cloned because the menus are only borrowed here.
    out.push_back({menu, m.label, keys_for(*m.action, keymap), m.action->boxed_clone()});
  }
}

}  // namespace

std::string key_label(const ui::Keystroke& k) {
  std::string s;
  if (k.mods & ui::mod_control) s += "Ctrl+";
  if (k.mods & ui::mod_alt) s += "Alt+";
  if (k.mods & ui::mod_shift) s += "Shift+";
  if (k.mods & ui::mod_super) s += "Super+";
  static const std::vector<std::pair<std::string_view, std::string_view>> names = {
      {"pageup", "PageUp"}, {"pagedown", "PageDown"}, {"enter", "Enter"}, {"escape", "Esc"}, {"tab", "Tab"},
      {"left", "Left"},     {"right", "Right"},       {"up", "Up"},       {"down", "Down"},  {"space", "Space"}};
  // A key outside the table has its first byte uppercased: control with "k" gives "Ctrl+K".
  for (auto& [key, name] : names)
    if (k.key == key) return s + std::string(name);
  std::string key = k.key;
  if (!key.empty()) key[0] = char(std::toupper(static_cast<unsigned char>(key[0])));
  return s + key;
}

// A binding without a context wins as soon as it is found; otherwise the first one bound in some
// context is shown. Empty when nothing matches.
std::string keys_for(const ui::Action& a, const ui::Keymap* keymap) {
  if (!keymap) return "";
  const ui::KeyBinding* any = nullptr;
  for (auto& b : keymap->bindings()) {
    if (!b.action || !b.action->equals(a)) continue;
    if (!b.context) return key_label(b.keystroke);
    if (!any) any = &b;
  }
  return any ? key_label(any->keystroke) : "";
}

bool is_information_line(const ui::Action& a) {
  return a.as<app::AccountNote>() || a.as<app::VaultNote>() || a.as<app::ProjectsUnavailable>();
}

std::vector<Command> commands_of(const std::vector<ui::Menu>& menus, const ui::Keymap* keymap) {
  std::vector<Command> out;
  for (auto& m : menus) collect(m.items, m.name, keymap, out);
  return out;
}

std::vector<Command> palette_commands(ui::App& app, const std::vector<ui::Menu>& menus, const ui::Keymap* keymap) {
  std::vector<Command> out = commands_of(menus, keymap);
  for (auto& a : view_actions(app)) {
    auto action = app.actions().build(a.name);
    if (!action) continue;
    bool seen = std::any_of(out.begin(), out.end(), [&](const Command& c) { return c.action->equals(**action); });
    if (seen) continue;
    std::string keys = keys_for(**action, keymap);
    out.push_back({a.menu, a.label, std::move(keys), std::move(*action)});
  }
  return out;
}

// Every word must occur somewhere in the menu path or label, in any order and case: "op fi" finds
// Open in File. A blank query has no words and so keeps every command.
std::vector<std::size_t> filter_commands(const std::vector<Command>& commands, std::string_view query) {
  std::vector<std::string> words;
  std::string q = folded(query);
  for (std::size_t i = 0; i < q.size();) {
    std::size_t j = q.find(' ', i);
    if (j == std::string::npos) j = q.size();
    // Skips the empty pieces that leading or doubled spaces leave.
    if (j > i) words.push_back(q.substr(i, j - i));
    i = j + 1;
  }
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < commands.size(); i++) {
    std::string hay = folded(commands[i].menu + " " + commands[i].label);
    if (std::all_of(words.begin(), words.end(), [&](const std::string& w) { return hay.find(w) != std::string::npos; }))
      out.push_back(i);
  }
  return out;
}

}  // namespace varlith
