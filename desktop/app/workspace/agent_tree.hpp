#pragma once
// How the agent rows of the machines tie together: which pane a worker
// reports to, which report to a pane, which pane leads a window, what a
// pane is called and where a machine named by its slug is. Reads the
// workspace only; every result is a copy.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app/workspace/pane_refs.hpp"
#include "desktop/app/workspace/workspace.hpp"

namespace varlith::workspace {

using AgentPane = varlith::core::agents::AgentPane;

// A row of some machine, copied.
struct MachineRow {
  SavedTarget machine;
  AgentPane row;
};

// This machine when the slug is its own, else the account's machine.
std::optional<SavedTarget> machine_ref_for_slug(const Workspace& ws, std::string_view slug);
// The coordinator of a worker row (role exactly "worker", a parent given).
std::optional<PaneRef> worker_coordinator(const Workspace& ws, const SavedTarget& machine, const AgentPane& row);
std::vector<MachineRow> find_workers_of(const Workspace& ws, const PaneRef& coordinator);
// The window's name, the orchestration name, the title, else the pane id.
std::string pane_display_name(const Workspace& ws, const PaneRef& pane);
struct CoordinatorLabel {
  std::string name;
  std::optional<std::string> machine;  // set when it runs on another machine than the row
  bool operator==(const CoordinatorLabel&) const = default;
};
std::optional<CoordinatorLabel> coordinator_label(const Workspace& ws, const SavedTarget& machine,
                                                  const AgentPane& row);
// Among the window's agent rows: the first with an orchestration record,
// else the first team lead, else the first.
std::optional<AgentPane> window_lead_pane(const Workspace& ws, const SavedTarget& machine, std::string_view session,
                                          std::int64_t window);
// The size of the adopted team the row leads, or none.
std::optional<std::size_t> team_size_of(const Workspace& ws, const SavedTarget& machine, const AgentPane& row);
// Every machine's rows, this machine first, the others by name.
std::vector<MachineRow> all_pane_rows_sorted(const Workspace& ws);
// this_machine_name for this machine, the reference's name for another.
std::string machine_display_name(const Workspace& ws, const SavedTarget& machine);

namespace internal {
// The same lookups without copies, for the marks every frame draws: the
// pointers stay good until the workspace's rows change.
const AgentPane* lead_row(const Workspace& ws, const SavedTarget& machine, std::string_view session,
                          std::int64_t window);
struct RowAt {
  const SavedTarget* machine;
  const AgentPane* row;
};
std::vector<RowAt> workers_at(const Workspace& ws, const PaneRef& coordinator);
// Whether the row's coordinator is that pane.
bool reports_to(const Workspace& ws, const SavedTarget& machine, const AgentPane& row, const PaneRef& coordinator);
}  // namespace internal

}  // namespace varlith::workspace
