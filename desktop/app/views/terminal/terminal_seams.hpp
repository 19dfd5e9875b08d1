#pragma once
// The terminal views' commands of desk-workspace: the `term` read of a view,
// the modifiers held over it, and every view's events printed as they come.

#include "desktop/app/workspace/api/seams.hpp"

namespace varlith::terminal {

void add_terminal_seams(workspace::api::seams::Host& host);

}  // namespace varlith::terminal
