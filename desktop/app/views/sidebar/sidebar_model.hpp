#pragma once
// What the sidebar reads of the model to lay out a machine: the windows a
// session lists and those that nest under another window's agents, the
// agents of a session counted by kind, a window's documents folder and the
// account's machines other than this one. Pure reads; results are copies.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "desktop/app/model/agent_tree.hpp"
#include "desktop/app/model/machine_agents.hpp"
#include "desktop/app/model/machines.hpp"
#include "desktop/app/model/place_table.hpp"
#include "desktop/app/model/vault_index.hpp"

namespace varlith::sidebar {

using WindowInfo = varlith::core::mux::WindowInfo;

// ---- Session windows and nesting

// Each machine's rows by pane and each window's lead (as window_lead_pane
// picks it), read once for a frame so that placing every window of the
// sidebar reads no machine's rows again per window.
struct RowsIndex {
  // The keys view the rows' own texts: a copy of each would be most of
  // what building the index costs at thousands of agents.
  using At = std::pair<std::string_view, std::int64_t>;
  struct Hash {
    std::size_t operator()(const At& k) const {
      return std::hash<std::string_view>{}(k.first) ^ (std::hash<std::int64_t>{}(k.second) * 0x9e3779b97f4a7c15ULL);
    }
  };
  struct Machine {
    // The machine's rows; `panes` finds each pane's first among them.
    std::vector<const AgentPane*> rows;
    PlaceTable panes;
    // Each window's lead, found by its session and index in `leads`.
    std::vector<const AgentPane*> picks;
    PlaceTable leads;
    // Each session's rows in the rows' order.
    std::unordered_map<std::string_view, std::vector<const AgentPane*>> sessions;
  };
  std::map<SavedTarget, Machine> machines;
  const AgentPane* lead(const SavedTarget& machine, const std::string& session, std::int64_t window) const;
  const AgentPane* pane(const SavedTarget& machine, std::string_view id) const;
};
// The index of the tree's rows; it points into them, so it lasts no longer.
RowsIndex index_rows(const AgentTree& tree);
// The same over rows gathered machine by machine (all_pane_rows_sorted).
RowsIndex index_rows(const std::vector<MachineRow>& rows);

// What decides a session's window list beside the model: the folded
// sessions ("local/{session}" or "{slug}/{session}"), the focused session
// and the window list of the view in front, when it shows one; and the
// index of the tree's rows, when the caller made one.
struct SessionLists {
  const AgentTree& tree;
  const std::vector<std::string>& folded_sessions;
  std::optional<std::pair<SavedTarget, std::string>> focused;
  const std::vector<WindowInfo>* focused_view_windows = nullptr;
  const RowsIndex* index = nullptr;
};

std::string session_fold_key(const SavedTarget& machine, std::string_view session);
std::vector<WindowInfo> session_windows(const SessionLists& s, const SavedTarget& machine, const std::string& session);

struct WindowKey {
  SavedTarget machine;
  std::string session;
  std::int64_t window = 0;
  bool operator==(const WindowKey&) const = default;
};
// The top-most window (at most four levels up) under whose agent tree the
// window belongs: a worker's under its coordinator's on the same machine, a
// teammate's under its lead's. None for a window that stays in its own list.
std::optional<WindowKey> ancestor_window(const SessionLists& s, const SavedTarget& machine, const std::string& session,
                                         std::int64_t window, std::uint32_t depth = 0);

// ---- Agents by kind

using workspace::model::AgentKindCount;
using workspace::model::AgentKindTally;
using varlith::tally_agent_kinds;
std::vector<const AgentPane*> session_agents(const std::vector<AgentPane>& panes, std::string_view session);
// "{label} {count}" per entry.
std::vector<std::string> agent_kind_chip_labels(const std::vector<AgentKindCount>& counts);

// ---- The documents folder of a window

using NestedMap = std::map<std::string, std::map<std::string, std::string>>;
const std::string* find_nested_entry(const NestedMap& map, const std::string& outer, const std::string& inner);
std::vector<std::string> path_components_text(const std::filesystem::path& path);
// The window's folder below the index's root, "/"-separated; the empty text
// for a folder that lies outside the root; none for another machine or a
// window the index does not name.
std::optional<std::string> window_docs_path(const workspace::model::DocumentsIndex& index, const SavedTarget& machine,
                                            const std::string& session, const std::string& window);

// ---- Other machines

// This machine as its ready agent named itself; none while it is not ready.
struct LocalIdentity {
  std::string slug, hostname;
};
std::vector<varlith::core::machines::Machine> other_machines(const workspace::model::Machines& machines,
                                                             const std::optional<LocalIdentity>& local);

}  // namespace varlith::sidebar
