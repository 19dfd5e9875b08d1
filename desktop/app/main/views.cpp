#include "desktop/app/main/views.hpp"

#include "desktop/app/views/docs/document.hpp"
#include "desktop/app/views/settings/items.hpp"

namespace varlith {

void register_views(ui::App& app) {
  register_settings_items(app);
  register_document_item(app);
}

}  // namespace varlith
