#pragma once
// A document's page: one Markdown file of this machine, read with the checks
// a terminal's link makes before it opens one.

#include "desktop/ui/core/app.hpp"

namespace varlith {

// Registers the kind "doc".
void register_document_item(ui::App& app);

}  // namespace varlith
