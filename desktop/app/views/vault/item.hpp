#pragma once
// The vault view as the workspace's items of kinds "vault" (any folder) and
// "doc" (a folder of this machine's notes vault): one view per tab, released
// (and its edits flushed) when the tab goes.

#include "desktop/ui/core/app.hpp"

namespace varlith::vault_view {

// Registers the kinds "vault" and "doc".
void register_vault_item(ui::App& app);

}  // namespace varlith::vault_view
