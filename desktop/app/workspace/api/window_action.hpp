#pragma once
// An action of the window that a view carries out: the menu entry and the
// key stay the window's, and what the action does belongs to the view it
// opens. The view registers it once by the action's name; the window runs
// it with its own services when the action reaches its root.

#include <functional>
#include <string>
#include <string_view>

#include "desktop/ui/core/app.hpp"

namespace varlith::workspace::api {

class Services;

using WindowAction = std::function<void(ui::App&, Services&)>;
// A second registration under a name replaces the first.
void register_window_action(ui::App& app, std::string name, WindowAction run);
// The action a view registered under the name; null when none did.
const WindowAction* find_window_action(ui::App& app, std::string_view name);

}  // namespace varlith::workspace::api
