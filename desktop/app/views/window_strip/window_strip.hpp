#pragma once
// The window strip of a session pane's header: the tabs of the session's
// windows that fit, "{} more" with the list of all of them, and "+". It
// registers as the headers' strip; the window keeps its measures and which
// list is open, and carries out what its controls ask.

#include "desktop/ui/core/app.hpp"

namespace varlith::window_strip {

void register_window_strip(ui::App& app);

}  // namespace varlith::window_strip
