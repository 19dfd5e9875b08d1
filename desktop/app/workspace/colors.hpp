#pragma once
// The machines' colours as the window knows its machines.

#include <cstddef>
#include <string>

#include "desktop/app/shell/palette.hpp"
#include "desktop/app/workspace/workspace.hpp"

namespace varlith::workspace {

// This machine's colour key: its slug once its agent reports one, else
// "local".
std::string machine_color_key(const Workspace& ws);
// The machine's slot among the palette's machine colours; nothing is
// stored from here.
std::size_t machine_color_slot(const Workspace& ws, const SavedTarget& machine, ui::App& app);
// The machine's colour for a render; nothing is stored from here.
Hsla machine_color(const Workspace& ws, const SavedTarget& machine, const Palette& p, ui::App& app);
// Slots stored for the known machines that have none yet.
void sync_machine_colors(Workspace& ws, Cx& cx);

}  // namespace varlith::workspace
