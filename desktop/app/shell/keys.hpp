#pragma once
// The one keymap of the application: 90 bindings added in batches after the
// component library's own, nothing rebinding them later.

#include "desktop/ui/core/app.hpp"

namespace varlith {

// Rows 1 to 78: the workspace, the terminal, the graph and the vault.
void bind_keys(ui::App& app);
// Row 79: shift-enter in any text input is the secondary confirm.
void bind_input_enter(ui::App& app);
// Rows 80 to 82, in the compose box's input.
void bind_compose_keys(ui::App& app);
// Rows 83 to 86, in the documents view.
void bind_docs_keys(ui::App& app);
// Loads the vault list, attaches the application-wide listener of
// vault_view::ForgetVault, then rows 87 to 90.
void bind_vault_switcher_keys(ui::App& app);

}  // namespace varlith
