#pragma once
// What desk-workspace reads of an open composer: its title, draft, counts,
// attachments and documents picker; and its commands for the composer, the
// input method and the clipboard that feed it.

#include <nlohmann/json.hpp>

#include "desktop/app/views/compose/compose_view.hpp"
#include "desktop/app/workspace/api/seams.hpp"

namespace varlith::compose {

nlohmann::ordered_json compose_json(const ComposeView& v, const ui::App& app);
// `compose`, `preedit TEXT`, `clipboard-put MIME FILE` and `drafts`.
void add_compose_seams(workspace::api::seams::Host& s);

}  // namespace varlith::compose
