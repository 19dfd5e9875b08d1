#pragma once
// How the agent rows of the machines tie together: which pane a worker
// reports to, which report to a pane, which pane leads a window, what a
// pane is called and where a machine named by its slug is. Reads the
// model only; every result is a copy.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app/workspace/api/model/agent_rows.hpp"
#include "desktop/app/workspace/api/model/graphs.hpp"
#include "desktop/app/workspace/api/model/machines.hpp"
#include "desktop/app/workspace/api/model/sessions.hpp"
#include "desktop/app/shell/pane_refs.hpp"

namespace varlith {

using AgentPane = varlith::core::agents::AgentPane;

// What the lookups read: the model's records as they are, this machine's
// kelm slug (empty until its agent answered) and name, and the window rows
// a view holds of a session the sidebar has not read (null for none).
struct AgentTree {
  const workspace::model::AgentRows& rows;
  const workspace::model::Sessions& sessions;
  const workspace::model::Machines& machines;
  const workspace::model::Graphs& graphs;
  std::string local_slug;
  std::string local_name;
  std::function<const std::vector<varlith::core::mux::WindowInfo>*(const SavedTarget&, const std::string&)>
      view_windows;
};

// A row of some machine, copied.
struct MachineRow {
  SavedTarget machine;
  AgentPane row;
};

// This machine when the slug is its own, else the account's machine.
std::optional<SavedTarget> machine_ref_for_slug(const AgentTree& tree, std::string_view slug);
// The coordinator of a worker row (role exactly "worker", a parent given).
std::optional<PaneRef> worker_coordinator(const AgentTree& tree, const SavedTarget& machine, const AgentPane& row);
std::vector<MachineRow> find_workers_of(const AgentTree& tree, const PaneRef& coordinator);
// The window's name, the orchestration name, the title, else the pane id.
std::string pane_display_name(const AgentTree& tree, const PaneRef& pane);
struct CoordinatorLabel {
  std::string name;
  std::optional<std::string> machine;  // set when it runs on another machine than the row
  bool operator==(const CoordinatorLabel&) const = default;
};
std::optional<CoordinatorLabel> coordinator_label(const AgentTree& tree, const SavedTarget& machine,
                                                  const AgentPane& row);
// Among the window's agent rows: the first with an orchestration record,
// else the first team lead, else the first.
std::optional<AgentPane> window_lead_pane(const AgentTree& tree, const SavedTarget& machine, std::string_view session,
                                          std::int64_t window);
// The size of the adopted team the row leads, or none.
std::optional<std::size_t> team_size_of(const AgentTree& tree, const SavedTarget& machine, const AgentPane& row);
// Every machine's rows, this machine first, the others by name.
std::vector<MachineRow> all_pane_rows_sorted(const AgentTree& tree);
// this_machine_name for this machine, the reference's name for another.
std::string machine_display_name(const AgentTree& tree, const SavedTarget& machine);

namespace internal {
// The same lookups without copies, for the marks every frame draws: the
// pointers stay good until the model's rows change.
const AgentPane* lead_row(const AgentTree& tree, const SavedTarget& machine, std::string_view session,
                          std::int64_t window);
struct RowAt {
  const SavedTarget* machine;
  const AgentPane* row;
};
std::vector<RowAt> workers_at(const AgentTree& tree, const PaneRef& coordinator);
// Whether the row's coordinator is that pane.
bool reports_to(const AgentTree& tree, const SavedTarget& machine, const AgentPane& row, const PaneRef& coordinator);
}  // namespace internal

}  // namespace varlith
