#pragma once
// desk-workspace's `call open_tab KIND [JSON]`: a side tab opened as the
// workspace's own callers open one, the kind as the saved tabs name it and
// JSON the rest of the line: "machine" ("local" or {"slug","name"}),
// "session", "pane", "window", "path".

#include <optional>
#include <string>

#include "desktop/ui/core/app.hpp"
#include "desktop/ui/test/commands.hpp"

namespace varlith::workspace {

// None when the line is not an open_tab call; else its error, empty on success.
std::optional<std::string> open_tab_call(ui::App& app, const ui::test::CommandLine& line);

}  // namespace varlith::workspace
