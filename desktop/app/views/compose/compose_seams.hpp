#pragma once
// What desk-workspace reads of an open composer: its title, draft, counts,
// attachments and documents picker.

#include <nlohmann/json.hpp>

#include "desktop/app/views/compose/compose_view.hpp"

namespace varlith::compose {

nlohmann::ordered_json compose_json(const ComposeView& v, const ui::App& app);

}  // namespace varlith::compose
