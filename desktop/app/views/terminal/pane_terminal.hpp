#pragma once
// The terminal view as a pane's terminal of the workspace API: the one
// maker the view registers, and the view's entity behind a terminal the
// maker made (for the view's own test seams and the tests that look inside).

#include <optional>

#include "desktop/app/views/terminal/view.hpp"
#include "desktop/app/workspace/api/terminal.hpp"

namespace varlith::terminal {

void register_terminal(ui::App& app);
// The view behind a terminal this package made; none for any other.
std::optional<TerminalViewEntity> view_entity(const workspace::api::Terminal& t);

}  // namespace varlith::terminal
