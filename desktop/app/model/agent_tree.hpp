#pragma once
// How the agent rows of the machines tie together: which pane a worker
// reports to, which report to a pane, which pane leads a window, what a
// pane is called and where a machine named by its slug is. Reads the
// model only; every result is a copy.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app/model/agent_rows.hpp"
#include "desktop/app/model/graphs.hpp"
#include "desktop/app/model/machines.hpp"
#include "desktop/app/model/sessions.hpp"
#include "desktop/app/model/orders.hpp"
#include "desktop/app/model/pane_refs.hpp"
#include "desktop/app/model/place_table.hpp"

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

// This machine when the slug is its own, else the account's machine.
std::optional<SavedTarget> machine_ref_for_slug(const AgentTree& tree, std::string_view slug);
// The coordinator of a worker row (role exactly "worker", a parent given).
std::optional<PaneRef> worker_coordinator(const AgentTree& tree, const SavedTarget& machine, const AgentPane& row);
// The pane id of the worker's coordinator when it runs on the worker's own
// machine, as worker_coordinator finds it, viewing the row's own text; none
// for a row that is no worker or reports to another machine or to none known.
std::optional<std::string_view> coordinator_here(const AgentTree& tree, const SavedTarget& machine,
                                                 const AgentPane& row);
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
struct WorkerIndex;
// With the frame's index of the workers, when the caller made one.
std::optional<std::size_t> team_size_of(const AgentTree& tree, const SavedTarget& machine, const AgentPane& row,
                                        const WorkerIndex* index = nullptr);
// Every machine's rows, machines in machine_ref_order, each machine's rows
// in stored order.
std::vector<MachineRow> all_pane_rows_sorted(const AgentTree& tree);
// The same into `out`, assigning over the rows it holds: their texts keep
// their storage, so gathering again after one row changed allocates little.
void all_pane_rows_sorted(const AgentTree& tree, std::vector<MachineRow>& out);
// this_machine_name for this machine, the reference's name for another.
std::string machine_display_name(const AgentTree& tree, const SavedTarget& machine);

// ---- The agents below a lead: workers, orphans, teammates, subagents

// One worker of a coordinator with its own workers, as the tree below the
// coordinator draws it.
struct WorkerNode {
  AgentPane pane;
  std::vector<WorkerNode> workers;
  SavedTarget machine;
};
// The panes a walk placed, shared by the whole walk so that no pane is
// placed twice and coordinators naming each other end.
using SeenPanes = std::set<std::pair<SavedTarget, std::string>>;
// The coordinator's workers over the rows, at most `depth_limit` levels:
// in coordinator_worker_order;
// one in the coordinator's own window is left out (its row shows it). The
// coordinator itself joins the seen set, so a loop never draws it below
// its own worker.
std::vector<WorkerNode> collect_worker_tree(const AgentTree& tree, const std::vector<MachineRow>& rows,
                                            const PaneRef& coordinator, std::uint32_t depth_limit, SeenPanes& seen);
// The rows with each one's coordinator found once, for the many walks of a
// frame over the same rows: the rows reporting to each coordinator, in the
// rows' order, and each pane's first row. It points into the rows.
struct WorkerIndex {
  // A pane of the rows by its machine and id, viewing the row's own: a copy
  // of each would be most of what indexing thousands of rows costs. The
  // machine is the index's one place for it (`places`), so that a view is
  // hashed and told apart by that place rather than by the machine's texts.
  using View = std::pair<const SavedTarget*, std::string_view>;
  struct ViewHash {
    std::size_t operator()(const View& k) const;
  };
  const std::vector<MachineRow>* rows = nullptr;
  // Each row's machine's place.
  std::vector<const SavedTarget*> row_places;
  // Each pane's first row.
  PlaceTable panes;
  // The rows reporting to each coordinator, its pane viewing the workers'
  // own parent text: the coordinator's number in `coordinators`, its rows
  // from reports[starts[n]] to reports[starts[n + 1]], in the rows' order.
  PlaceTable coordinators;
  std::vector<View> coordinator_views;
  std::vector<std::size_t> starts, reports;
  // The workers, in the rows' order, whose coordinator's number names a
  // pane on another machine that has rows: the only ones that can be
  // orphans.
  std::vector<std::pair<std::size_t, std::uint32_t>> away;
  // The row of the pane at the machine's place.
  std::optional<std::size_t> pane_at(const View& pane) const;
  // The rows reporting to the coordinator's place and pane.
  std::span<const std::size_t> workers_at(const View& coordinator) const;
  // Each machine once: the first row's that carries it, else one of
  // `machines`, the coordinators' machines that no row carries, where the
  // views find them however the index is moved or copied.
  std::vector<const SavedTarget*> places;
  std::shared_ptr<std::map<std::string, SavedTarget, std::less<>>> machines =
      std::make_shared<std::map<std::string, SavedTarget, std::less<>>>();
  // The machine's place; null for a machine the index does not hold.
  const SavedTarget* place_of(const SavedTarget& machine) const;
  // How many rows report to the pane (as find_workers_of finds them).
  std::size_t workers_of(const PaneRef& coordinator) const;
  // Those rows in the order internal::workers_at gives them.
  std::vector<std::pair<const SavedTarget*, const AgentPane*>> rows_at(const PaneRef& coordinator) const;
};
WorkerIndex index_workers(const AgentTree& tree, const std::vector<MachineRow>& rows);
std::vector<WorkerNode> collect_worker_tree(const WorkerIndex& index, const PaneRef& coordinator,
                                            std::uint32_t depth_limit, SeenPanes& seen);
// The same for a walk of its own, which tells the panes it placed by the
// index's places and the rows' own ids rather than by copies of them.
std::vector<WorkerNode> collect_worker_tree(const WorkerIndex& index, const PaneRef& coordinator,
                                            std::uint32_t depth_limit);

// With the pane that now coordinates its run, when one does.
struct PlacedOrphan {
  OrphanedWorker orphan;
  std::optional<PaneRef> place;
};
// In orphan_worker_order.
std::vector<PlacedOrphan> collect_orphaned_workers(const AgentTree& tree, const std::vector<MachineRow>& rows);
// The same from the index of those rows, which found every worker's
// coordinator already: only the workers reporting to another machine are
// read again.
std::vector<PlacedOrphan> collect_orphaned_workers(const WorkerIndex& index);
// The agent rows the collections above read on this thread so far, for
// tests that the work follows the rows and not their square.
struct TreeWork {
  std::size_t rows_read = 0;
};
TreeWork tree_work_on_this_thread();
std::vector<OrphanedWorker> coordinator_orphans(const std::vector<PlacedOrphan>& placed, const PaneRef& key);
// The first coordinator on the machine of the pane's orchestration run;
// none when the pane has no run.
std::optional<PaneRef> run_coordinator_of(const std::vector<MachineRow>& rows, const AgentPane& pane,
                                          const SavedTarget& machine);

// How the coordinator's machine names the worker's pane: its id on that
// machine, else "{slug}/{pane}"; none when the slug of this machine is
// needed and not known (it is not on the account).
std::optional<std::string> worker_reference(const AgentTree& tree, const SavedTarget& worker, const std::string& pane,
                                            const SavedTarget& coordinator);

// A member of a lead's agent team: in a pane of its own, or in the lead's
// process (the lead's pane id, its name and state).
struct TeammateEntry {
  std::optional<AgentPane> pane;
  std::string lead, name, state;
};
// Pane members by session, window and pane, then the in-process members a
// pane member does not already name.
std::vector<TeammateEntry> teammates_of(const AgentPane& lead, const std::vector<AgentPane>& panes);
std::string teammate_name(const TeammateEntry& e);
std::string teammate_state(const TeammateEntry& e);
bool teammate_done(const TeammateEntry& e);
bool team_ended(const TeammateEntry& e);

// "{machine}/{session}/{pane}/{kind}{-done}", the machine by its slug,
// this machine's "local" until its slug is known.
std::string agent_fold_key(const AgentTree& tree, const SavedTarget& machine, const AgentPane& lead,
                           std::string_view kind, bool done = false);
// The non-zero counts as "{count} {label}", joined by ", ".
std::string count_summary(const std::vector<std::pair<std::string_view, std::size_t>>& counts);
// "{name} · {summary}", else "{name} · {n}" when nothing is counted.
std::string group_label(std::string_view name, const std::vector<std::pair<std::string_view, std::size_t>>& counts,
                        std::size_t n);

// A lead's subagents: those not done in the order reported, those done
// newest first (their end, else their start; the later start first).
struct SubagentGroups {
  std::vector<const varlith::core::agents::SubagentItem*> active, done;
  std::size_t running = 0, lost = 0;
};
SubagentGroups split_subagents(const varlith::core::agents::Subagents& subs);
// m:ss, or h:mm:ss from an hour on, up to its end (else now); none
// without a start.
std::optional<std::string> subagent_elapsed(const varlith::core::agents::SubagentItem& item, std::int64_t now_ms);

// "{name} · window {index}" (or "window {index}"), and "⑂ {worktree}" of
// the window's lead; none without a lead.
std::optional<std::string> lead_window_caption(const AgentTree& tree, const SavedTarget& machine,
                                               std::string_view session, std::int64_t window, std::string_view name);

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
