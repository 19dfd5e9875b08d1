#pragma once
// An agent row dropped on a window row: the pane under the drag (else the
// window's lead) takes the dragged agent as its worker, with its
// conversation so far. The checks run first and refuse with a note; the
// adoption itself is the coordinator machine's, whose answer becomes the
// note, opens the role field and reads both machines' agents again.

#include <cstdint>
#include <optional>
#include <string>

#include "desktop/app/model/dragged_rows.hpp"
#include "desktop/app/workspace/workspace.hpp"

namespace varlith::workspace {

void on_row_dropped(Workspace& ws, const SavedTarget& machine, const std::string& session, std::int64_t index,
                    const DraggedAgentRow& dragged, std::optional<std::string> pane, Cx& cx);

// What the adoption asked, for its answer's note: the names, the worker as
// the coordinator's machine names it, and both machines.
struct AdoptAsked {
  std::string worker, coordinator, child;
  SavedTarget worker_machine, coordinator_machine;
};
void apply_adopt_answer(Workspace& ws, const AdoptAsked& asked, const varlith::core::Result<varlith::core::orch::Adopted>& r,
                        Cx& cx);

}  // namespace varlith::workspace
