#pragma once
// What desk-workspace reports of the machines' kelm updates.

#include <nlohmann/json.hpp>

#include "desktop/app/workspace/workspace.hpp"

namespace varlith::workspace {

// {KEY: {"state", "text"}} with the key "local" or the slug; the state one of
// "running", "done", "failed", "cannot"; the text the step, the version or
// the message.
nlohmann::ordered_json upgrades_json(const Workspace& ws, const ui::App& app);

}  // namespace varlith::workspace
