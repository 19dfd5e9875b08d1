#pragma once
// What the sidebar draws below a window's lead agent: the groups of its
// workers (nested through their own trees, across machines), the workers
// whose coordinator is gone, its teammates and its subagents, each group
// with a head that folds it, joined by thin branch lines. Pure functions of
// the frame; the folds are the sidebar's own state (Menus::tree_folds).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/app/model/agent_tree.hpp"
#include "desktop/app/shell/palette.hpp"
#include "desktop/app/views/sidebar/host.hpp"
#include "desktop/app/views/sidebar/menus.hpp"
#include "desktop/ui/core/window.hpp"

namespace varlith::sidebar {

using WindowInfo = varlith::core::mux::WindowInfo;
using HostRunner = std::function<void(ui::App&, const std::function<void(Host&)>&)>;

// What the tree's rows draw with. The window rows of workers and
// teammates drawn in their window's form and a window's role pill are the
// sidebar's own rows, handed in.
struct AgentTreeFrame {
  const AgentTree& tree;
  float width = 440;
  const std::map<std::string, bool>& folds;
  ui::WeakEntity<Menus> weak;
  HostRunner run_host;
  // Unix milliseconds, read once per group of subagent rows.
  std::function<std::int64_t()> now;
  std::optional<std::pair<SavedTarget, std::string>> focused;
  const std::vector<WindowInfo>* focused_view_windows = nullptr;
  std::function<ui::Element(const SavedTarget& machine, const std::string& session, const WindowInfo& w, bool current,
                            std::uint32_t depth, bool nest, ui::AppWindow& window)>
      window_row;
  std::function<std::optional<ui::Element>(const SavedTarget& machine, const std::string& session, std::int64_t index,
                                           const std::string& caption, ui::AppWindow& window)>
      role_pill;

  // Every machine's rows, the orphaned workers and the workers of each
  // coordinator, gathered once a frame.
  const std::vector<MachineRow>& rows() const;
  const std::vector<PlacedOrphan>& orphans() const;
  const WorkerIndex& workers() const;
  // A lead's workers, four levels deep, and the orphans placed under it,
  // collected once while the rows stay the same.
  struct LeadTree {
    std::vector<WorkerNode> nodes;
    std::vector<OrphanedWorker> orphans;
  };
  std::shared_ptr<const LeadTree> lead_tree(const SavedTarget& machine, const std::string& pane) const;
  // How many lead trees this thread has collected, for tests to see that
  // a change in place collects none again.
  static std::size_t trees_collected_on_this_thread();
  struct Gathered;
  mutable std::shared_ptr<Gathered> gathered = {};
};

struct SidebarFrame;
// The tree's frame over the sidebar's: its rows, folds, clock and host.
AgentTreeFrame agent_tree_frame(const SidebarFrame& f);
// An empty store for what the trees gather, to share between frames whose
// rows are the same.
std::shared_ptr<AgentTreeFrame::Gathered> new_gathered_rows();
// The store emptied for rows that changed, its storage kept for them.
void renew_gathered_rows(AgentTreeFrame::Gathered& g);
// A row that changed in place: the machine's `at`th row of `rows` is now `row`.
struct ChangedRow {
  const SavedTarget* machine;
  std::size_t at;
  const AgentPane* row;
};
// The store brought up to `rows` after rows changed only in what no order
// or index of the trees reads (same_place holds for each): the changed rows
// are written over their gathered copies, the rest is kept. What cannot be
// matched to one copy is gathered again when next asked for.
void refresh_gathered_rows(AgentTreeFrame::Gathered& g, const workspace::model::AgentRows& rows,
                           const std::vector<ChangedRow>& changed);
struct RowsIndex;
// After refresh_gathered_rows: whether each lead whose lines it let go of,
// and each changed row that leads its window, has lines of the same keys
// and a tree or none as before, so that what was listed from them holds.
// The index is the one over the store's rows.
bool listed_lines_hold(const AgentTreeFrame& f, const RowsIndex& index, const std::vector<ChangedRow>& changed,
                       const Palette& p, ui::AppWindow& window);
// The store's rows, every machine's in all_pane_rows_sorted's order,
// gathered from the tree unless the store holds them.
const std::vector<MachineRow>& gather_rows(AgentTreeFrame::Gathered& g, const AgentTree& tree);
// The rows the store holds; none until they are gathered, or once a change
// made the store drop them.
const std::vector<MachineRow>* gathered_rows(const AgentTreeFrame::Gathered& g);
// Whether two rows stand in the same place of every tree: the same pane,
// session, window and agent, orchestration and team. Its state, title,
// turn, prompt and subagents may differ.
bool same_place(const AgentPane& a, const AgentPane& b);

// ---- Folds

// The group's open flag: the one a click left, else the group's default.
bool fold_open(const std::map<std::string, bool>& folds, const std::string& key, bool default_open);
void toggle_tree_fold(Menus& m, const std::string& key, bool default_open, MenusCx& cx);

// ---- Pieces

// The child indented, with a stem down the left and an elbow into it;
// from depth 5 on the child as it is.
ui::Element tree_branch(std::uint32_t depth, ui::Element child, bool last, bool tall, Hsla color, float indent);
// "head-{key}": the chevron, the label and the mark; a click folds it.
ui::Element render_fold_head(const AgentTreeFrame& f, const std::string& key, std::string label, bool default_open,
                             std::optional<ui::Element> mark, float margin_left, const Palette& p,
                             ui::AppWindow& window);

// ---- Rows

ui::Element render_orphaned_worker_row(const AgentTreeFrame& f, const OrphanedWorker& orphan, const Palette& p,
                                       ui::AppWindow& window);
std::vector<ui::Element> render_subagent_rows(const AgentTreeFrame& f, const SavedTarget& machine,
                                              const std::string& session, std::int64_t index, const AgentPane& lead,
                                              std::uint32_t depth, const Palette& p, ui::AppWindow& window);
ui::Element render_teammate_row(const AgentTreeFrame& f, const SavedTarget& section, const SavedTarget& lead_machine,
                                const AgentPane& lead, const std::string& lead_name, const TeammateEntry& entry,
                                std::uint32_t depth, bool last, const Palette& p, ui::AppWindow& window);
// The orphans of the machine that no pane of their run takes, for the top
// of its sessions (orphans() with no place), one or all.
ui::Element render_unplaced_orphan(const AgentTreeFrame& f, const OrphanedWorker& orphan, const Palette& p,
                                   ui::AppWindow& window);
std::vector<ui::Element> render_unplaced_orphans(const AgentTreeFrame& f, const SavedTarget& machine, const Palette& p,
                                                 ui::AppWindow& window);

// Whether the window's lead carries a tree: it leads workers or teammates.
bool lead_has_tree(const AgentTreeFrame& f, const SavedTarget& machine, const AgentPane& lead);
// One line of a lead's tree as a row of a list: a group's head, a worker,
// an orphan, a teammate or a subagent, drawn with the branch stems and the
// cards of the workers above it, so lines stacked in a column look as the
// tree drawn whole. The key names what the line shows, the same from frame
// to frame; the build reads the frame, the lead and its tree, so it runs
// while they last (within the frame's build).
struct TreeLine {
  std::string key;
  std::function<ui::Element()> build;
};
// What follows a window's row, line by line: the lead's agent tree (depth
// 1) when it has one, else its subagents (depth 0). Made once while the
// rows, the folds, the width and the colours stay the same; the lines build
// with the frame given last, which the caller keeps while they do.
// `has_tree` is told whether the lead carries a tree (lead_has_tree).
std::shared_ptr<const std::vector<TreeLine>> window_agent_lines(const AgentTreeFrame& f,
                                                                 const SavedTarget& machine, const std::string& session,
                                                                 std::int64_t index, const AgentPane& lead,
                                                                 const Palette& p, ui::AppWindow& window,
                                                                 bool* has_tree = nullptr);
// Every line of window_agent_lines built.
std::vector<ui::Element> render_window_agents(const AgentTreeFrame& f, const SavedTarget& machine,
                                              const std::string& session, std::int64_t index, const AgentPane& lead,
                                              const Palette& p, ui::AppWindow& window);

}  // namespace varlith::sidebar
