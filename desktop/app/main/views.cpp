#include "desktop/app/main/views.hpp"

#include "desktop/app/views/ci/ci_view.hpp"
#include "desktop/app/views/docs/document.hpp"
#include "desktop/app/views/settings/items.hpp"

namespace varlith {

void register_views(ui::App& app) {
  register_settings_items(app);
  register_document_item(app);
  ci_board::register_ci_strip(app);
}

}  // namespace varlith
