#pragma once
// The vault view as the workspace's item of kind "vault": one view per tab,
// released (and its edits flushed) when the tab goes.

#include "desktop/ui/core/app.hpp"

namespace varlith::vault_view {

// Registers the kind "vault".
void register_vault_item(ui::App& app);

}  // namespace varlith::vault_view
