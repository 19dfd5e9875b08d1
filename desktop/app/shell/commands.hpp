#pragma once
// The menus as a flat list of commands, for the in-window menu and the
// command palette: both read the menus refresh_menus handed to the
// platform, so there is one table of what can be run and under which name.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/ui/core/app.hpp"
#include "desktop/ui/core/keymap.hpp"
#include "desktop/ui/core/menu.hpp"

namespace varlith {

struct Command {
  std::string menu;   // "File", or "Window › Select Tab" inside a submenu
  std::string label;  // the entry's label: "Save Project…"
  std::string keys;   // "Ctrl+Shift+S", or empty when no key raises it
  ui::ActionBox action;
};

// "Ctrl+Shift+S", "Alt+1", "F11": the keys as this platform names them.
std::string key_label(const ui::Keystroke& k);
// The key shown beside an action: its first binding without a context,
// else its first binding; empty when nothing binds it.
std::string keys_for(const ui::Action& a, const ui::Keymap* keymap);
// The menus' lines that stand for information and run nothing.
bool is_information_line(const ui::Action& a);
// Every entry of the menus that runs something, in menu order, each action
// once (under the first menu that offers it).
std::vector<Command> commands_of(const std::vector<ui::Menu>& menus, const ui::Keymap* keymap);
// The command palette's list: the menus' commands, then the actions views
// registered (view_actions.hpp) that no menu offers, in their order.
std::vector<Command> palette_commands(ui::App& app, const std::vector<ui::Menu>& menus, const ui::Keymap* keymap);
// The commands whose menu and label hold every word of the query, case
// aside, in list order; all of them for an empty query.
std::vector<std::size_t> filter_commands(const std::vector<Command>& commands, std::string_view query);

}  // namespace varlith
