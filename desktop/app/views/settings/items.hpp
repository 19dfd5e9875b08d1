#pragma once
// The settings and shortcuts pages as the workspace's items.

#include "desktop/ui/core/app.hpp"

namespace varlith {

// Registers the kinds "settings" and "shortcuts".
void register_settings_items(ui::App& app);

}  // namespace varlith
