#include "desktop/app/main/views.hpp"

#include "desktop/app/views/ci/ci_view.hpp"
#include "desktop/app/views/docs/document.hpp"
#include "desktop/app/views/settings/items.hpp"
#include "desktop/app/views/settings/settings_view.hpp"
#include "desktop/app/online/online.hpp"
#include "desktop/app/views/vault/item.hpp"
#include "desktop/app/views/diff/item.hpp"
#include "desktop/app/views/changes/item.hpp"

namespace varlith {

void register_views(ui::App& app) {
  register_settings_items(app);
  register_document_item(app);
  if (!app.try_global<SettingsHooks>()) app.set_global(SettingsHooks{});
  app.try_global<SettingsHooks>()->set_usage_guard = set_usage_guard;
  ci_board::register_ci_strip(app);
  vault_view::register_vault_item(app);
  diff::register_diff_item(app);
  changes::register_changes_item(app);
}

}  // namespace varlith
