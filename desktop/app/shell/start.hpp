#pragma once
// The program's entry and start: the log, the hand-over to the UI
// framework, the start sequence that fills the application (settings,
// fonts, keys, application-wide handlers, menus, projects) and the main
// window with its saved placement.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/core/records/mux.hpp"
#include "desktop/core/state/tabs.hpp"
#include "desktop/ui/core/app.hpp"
#include "desktop/ui/exec/executor.hpp"

namespace varlith {

using varlith::core::state::Placement;
using varlith::core::state::SavedTab;

// The root of every main window, installed by the workspace: its render,
// and what happens once the window is open (with the tab it opens to hold).
// Without one, windows show the shell's own view.
struct RootView {
  std::function<ui::Element(ui::AppWindow&)> render;
  std::function<void(ui::AppWindow&, std::optional<SavedTab>)> opened;
};
// The account's settings sync, installed by the program right after the
// settings are loaded (it lives above this package).
struct AccountSyncHook {
  std::function<void(ui::App&)> install;
};
// Run with the UI thread's executor before the start (the program installs
// its root view there).
using Installer = std::function<void(ui::App&, ui::Executor&)>;

// The program's entry after the arguments (the start-at-login command is
// answered before it): log, UI framework, run loop.
int run_program(const std::vector<std::string>& args, Installer install = {});

// Everything before the first window: steps 1 to 10 of the start.
void start_app(ui::App& app);
// The first window's bounds from window.json and the displays.
struct WindowPlacement {
  ui::Rect bounds;
  bool maximized = false;
  std::optional<ui::Display> display;
};
WindowPlacement first_window_placement(const std::vector<ui::Display>& displays,
                                       const std::optional<Placement>& saved);
// The whole start: start_app, then the first window; false when it did
// not open (the application is then quitting).
bool app_start(ui::App& app);
bool open_workspace_window(ui::Rect bounds, bool maximized, std::optional<ui::Display> display,
                           std::optional<SavedTab> tab, ui::App& app);
const ui::Display* find_saved_display(const std::vector<ui::Display>& displays, const Placement& placement);
// The display's UUID as 36 lower-case characters, when it has one.
std::optional<std::string> display_identity(const ui::Display& d);
bool same_rows(const std::vector<varlith::core::mux::WindowInfo>& a, const std::vector<varlith::core::mux::WindowInfo>& b);

// The window's root until the workspace takes its place: the background,
// the sidebar column while it is open and the line after it.
ui::Element shell_view(ui::App& app);

// The app's link opener (ui::App::link_opener): the one opener, open_url;
// a link it refuses is logged.
void open_link(const std::string& url);
// Where app::OpenHelp goes: a setting of the build.
std::string_view help_url();

}  // namespace varlith
