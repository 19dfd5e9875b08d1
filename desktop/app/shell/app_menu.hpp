#pragma once
// The application's menus inside the window, where the window system shows
// no menu bar (X11): the strip's menu button with the menus refresh_menus
// handed to the platform, and the command palette over the same entries.
// The window keeps their state; a listener reaches it through the window's
// update (MenusUpdate).

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "desktop/app/shell/commands.hpp"
#include "desktop/app/shell/palette.hpp"
#include "desktop/kit/text_input.hpp"
#include "desktop/ui/core/app.hpp"
#include "desktop/ui/core/window.hpp"

namespace varlith {

// The in-window application menu: open or not, and the menu shown.
struct AppMenuState {
  bool open = false;
  std::size_t menu = 0;
};
// The command palette while it is open: the menus' commands as they were
// when it opened, the ones the typed words keep, the row Enter runs and
// what held the focus before, which gets it back.
struct CommandPalette {
  ui::Entity<kit::TextInput> input;
  std::vector<Command> commands;
  std::vector<std::size_t> shown;
  std::size_t highlight = 0, first = 0;
  std::optional<ui::FocusHandle> back;
  std::shared_ptr<std::vector<ui::Subscription>> events = std::make_shared<std::vector<ui::Subscription>>();
};
struct AppMenus {
  AppMenuState app_menu;
  std::optional<CommandPalette> command_palette;
};

// What a change of the menus is given inside the window's own update: the
// app, the window (none once it went) and the window's redraw.
struct MenusCx {
  ui::App& app;
  ui::AppWindow* window;
  std::function<void()> notify;
};
using MenusChange = std::function<void(AppMenus&, MenusCx&)>;
// Runs a change on the window's menus inside the window's update; nothing
// once the window went.
using MenusUpdate = std::function<void(ui::App&, const MenusChange&)>;

// The strip's menu button, the menu it opens (none when closed) and the
// command palette (none when closed).
ui::Element render_app_menu_button(const AppMenus& menus, MenusUpdate update, const Palette& p);
std::optional<ui::Element> render_app_menu(AppMenus& menus, MenusUpdate update, ui::AppWindow& window,
                                           const Palette& p);
std::optional<ui::Element> render_command_palette(AppMenus& menus, MenusUpdate update, ui::AppWindow& window,
                                                  const Palette& p);
// command_palette::Toggle: opens the palette on the menus' commands, or
// closes it.
void toggle_command_palette(AppMenus& menus, MenusCx& cx, const MenusUpdate& update);
// The palette's typed words, applied: the rows kept, the first one chosen.
void filter_command_palette(AppMenus& menus, MenusCx& cx);
// Moves the chosen row by one.
void step_command_palette(AppMenus& menus, int dir, MenusCx& cx);
// Closes the palette and runs the chosen row's action from where the focus
// was before it opened.
void run_command_palette(AppMenus& menus, MenusCx& cx);

}  // namespace varlith
