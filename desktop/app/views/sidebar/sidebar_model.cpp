/*
 * Turns the agent tree, fold state and focus into answers for laying out sessions: which windows a
 * session lists, and which of them nest under another window's agents. An index built once per
 * frame holds pointers into the rows, with hash tables of positions beside them. The upward walk
 * reads that index when given one and searches the tree otherwise, then checks its result against
 * the same window lists that layout uses. The remaining functions filter agents and machines,
 * format counts and resolve a window's documents folder to a path relative to the vault root.
 */
#include "desktop/app/views/sidebar/sidebar_model.hpp"

#include <algorithm>

#include "desktop/app/shell/helpers.hpp"
#include "desktop/core/files.hpp"

namespace varlith::sidebar {

namespace fs = std::filesystem;

std::string session_fold_key(const SavedTarget& machine, std::string_view session) {
  if (std::holds_alternative<LocalTarget>(machine)) return "local/" + std::string(session);
  return std::get<RemoteTarget>(machine).slug + "/" + std::string(session);
}

namespace {

// Whether `key` is session_fold_key of the machine and session, read in
// place: the walk up asks it of every window a worker leads.
bool is_fold_key_of(std::string_view key, const SavedTarget& machine, std::string_view session) {
  std::string_view head = "local";
  if (const auto* r = std::get_if<RemoteTarget>(&machine)) head = r->slug;
  // The exact length is tested first, which keeps key[head.size()] in range and stops head and
  // session from overlapping. "local/dev" passes for session "dev" because 9 = 5 + 1 + 3.
  return key.size() == head.size() + 1 + session.size() && key.starts_with(head) && key[head.size()] == '/' &&
         key.ends_with(session);
}

// The session's window list as session_windows gives it, none for none.
const std::vector<WindowInfo>* listed_windows(const SessionLists& s, const SavedTarget& machine,
                                              const std::string& session) {
  // Folding is tested first, so a folded session lists nothing even while it is focused.
  for (const auto& key : s.folded_sessions)
    if (is_fold_key_of(key, machine, session)) return nullptr;
  // For the focused session the front view's list replaces the tree's; when that list is null or
  // empty, the tree's still applies.
  if (s.focused && s.focused->first == machine && s.focused->second == session && s.focused_view_windows &&
      !s.focused_view_windows->empty())
    return s.focused_view_windows;
  const auto& listed = s.tree.sessions.session_windows;
  if (auto it = listed.find({machine, session}); it != listed.end()) return &it->second;
  return nullptr;
}

}  // namespace

// Returns a copy. A folded session and an unknown one both come out empty, so callers can't tell
// them apart here.
std::vector<WindowInfo> session_windows(const SessionLists& s, const SavedTarget& machine, const std::string& session) {
  const auto* listed = listed_windows(s, machine, session);
  return listed ? *listed : std::vector<WindowInfo>{};
}

namespace {

// One machine's rows into its part of the index. A window's lead is as
// lead_row picks it: its first row with orchestration, else its first team
// lead, else its first agent. What a row would be picked as reads from the
// row itself, so the map holds the pick alone.
struct MachineIndexer {
  RowsIndex::Machine& m;
  // The list the previous row went into. It is non-empty once set, because add pushes right after
  // assigning it, so back() is valid. The pointer survives rehashing, since unordered_map keeps
  // its elements in place.
  std::vector<const AgentPane*>* session = nullptr;
  static int rank(const AgentPane& r) { return r.orch ? 2 : r.team && r.team->role == "lead" ? 1 : 0; }
  // Sizes are added to what is already there because a machine's rows may arrive in several runs.
  // The row count bounds the leads too, as a row opens at most one window.
  void reserve(std::size_t rows) {
    m.rows.reserve(m.rows.size() + rows);
    m.panes.reserve(m.rows.size() + rows);
    m.leads.reserve(m.rows.size() + rows);
  }
  void add(const AgentPane& r) {
    const auto at = std::uint32_t(m.rows.size());
    m.rows.push_back(&r);
    auto same_id = [&](std::uint32_t i) { return m.rows[i]->id == r.id; };
    // The row is pushed before this so that its position is valid for same_id. A repeated id
    // leaves the first row's position in the table.
    m.panes.try_emplace(std::hash<std::string_view>{}(r.id), at, same_id);
    // A session's rows mostly follow one another.
    if (!session || session->back()->session != r.session) session = &m.sessions[r.session];
    session->push_back(&r);
    // Rows without an agent stay findable by pane and session but can't lead a window.
    if (r.agent.empty()) return;
    const auto pick = std::uint32_t(m.picks.size());
    auto same_window = [&](std::uint32_t i) {
      return m.picks[i]->window == r.window && m.picks[i]->session == r.session;
    };
    // pick is the position a new window would take. Getting it back means the window is new; a
    // smaller value is the existing entry. Replacement needs a strictly higher rank, so ties keep
    // the earlier row: ranks 0, 1, 1, 2 pick the first row, then the second, then the fourth.
    const std::uint32_t held = m.leads.try_emplace(RowsIndex::Hash{}({r.session, r.window}), pick, same_window);
    if (held == pick) m.picks.push_back(&r);
    else if (rank(r) > rank(*m.picks[held])) m.picks[held] = &r;
  }
};

}  // namespace

RowsIndex index_rows(const AgentTree& tree) {
  RowsIndex out;
  for (const auto& [machine, rows] : tree.rows.agent_rows) {
    MachineIndexer add{out.machines[machine]};
    add.reserve(rows.size());
    for (const auto& r : rows) add.add(r);
  }
  return out;
}

RowsIndex index_rows(const std::vector<MachineRow>& rows) {
  RowsIndex out;
  // Takes one run of equal machines at a time; the inner loop moves i to the run's end. A machine
  // that turns up again later is appended to its existing entry.
  for (std::size_t i = 0; i < rows.size();) {
    std::size_t end = i;
    while (end < rows.size() && rows[end].machine == rows[i].machine) end++;
    MachineIndexer add{out.machines[rows[i].machine]};
    add.reserve(end - i);
    for (; i < end; i++) add.add(rows[i].row);
  }
  return out;
}

const AgentPane* RowsIndex::lead(const SavedTarget& machine, const std::string& session, std::int64_t window) const {
  auto m = machines.find(machine);
  if (m == machines.end()) return nullptr;
  const auto& picks = m->second.picks;
  // Hashes can collide, so the predicate compares the window and session themselves.
  auto at = m->second.leads.find(Hash{}({session, window}), [&](std::uint32_t i) {
    return picks[i]->window == window && picks[i]->session == session;
  });
  return at ? picks[*at] : nullptr;
}

const AgentPane* RowsIndex::pane(const SavedTarget& machine, std::string_view id) const {
  auto m = machines.find(machine);
  if (m == machines.end()) return nullptr;
  const auto& rows = m->second.rows;
  auto at = m->second.panes.find(std::hash<std::string_view>{}(id), [&](std::uint32_t i) { return rows[i]->id == id; });
  return at ? rows[*at] : nullptr;
}

namespace {

// Recurses before judging its own parent, so the highest listed window wins and an unlisted one
// falls back to the next below. Depths 0 to 3 each climb one level: in a chain A, B, C, D, E, F
// starting from A, the walk ends at E.
std::optional<WindowKey> walk_up(const SessionLists& s, const SavedTarget& machine, const std::string& session,
                                 std::int64_t window, std::uint32_t depth) {
  if (depth > 3) return std::nullopt;
  // Keeps the unindexed result alive while lead points at it.
  std::optional<AgentPane> read;
  const AgentPane* lead = nullptr;
  if (s.index) {
    lead = s.index->lead(machine, session, window);
  } else if ((read = window_lead_pane(s.tree, machine, session, window))) {
    lead = &*read;
  }
  if (!lead) return std::nullopt;
  std::string_view parent;
  if (auto c = coordinator_here(s.tree, machine, *lead)) parent = *c;
  else if (lead->team && lead->team->role == "teammate" && !lead->team->leadPane.empty()) parent = lead->team->leadPane;
  else return std::nullopt;
  const AgentPane* at = nullptr;
  if (s.index) {
    at = s.index->pane(machine, parent);
  } else if (auto rows = s.tree.rows.agent_rows.find(machine); rows != s.tree.rows.agent_rows.end()) {
    auto it = std::find_if(rows->second.begin(), rows->second.end(), [&](const AgentPane& p) { return p.id == parent; });
    if (it != rows->second.end()) at = &*it;
  }
  if (!at) return std::nullopt;
  // A parent pane in the same window, such as a split beside its lead, gives nothing to nest
  // under.
  if (at->session == session && at->window == window) return std::nullopt;
  std::string up_session = at->session;
  std::int64_t up_window = at->window;
  if (auto above = walk_up(s, machine, up_session, up_window, depth + 1)) return above;
  // A folded parent session has no list here, so its windows can't take in others.
  const auto* listed = listed_windows(s, machine, up_session);
  if (listed && std::any_of(listed->begin(), listed->end(), [&](const WindowInfo& w) { return w.index == up_window; }))
    return WindowKey{machine, up_session, up_window};
  return std::nullopt;
}

}  // namespace

std::optional<WindowKey> ancestor_window(const SessionLists& s, const SavedTarget& machine, const std::string& session,
                                         std::int64_t window, std::uint32_t depth) {
  // The comparison needs the original start, which the recursive calls no longer know. With A and
  // B naming each other, four steps from A go B, A, B, A.
  auto found = walk_up(s, machine, session, window, depth);
  // Two coordinators naming each other lead the walk back to the window it
  // started from; nesting a window under itself would hide both.
  if (found && found->machine == machine && found->session == session && found->window == window) return std::nullopt;
  return found;
}

// The pointers refer into panes, in its order, so they hold only while that vector is unchanged.
std::vector<const AgentPane*> session_agents(const std::vector<AgentPane>& panes, std::string_view session) {
  std::vector<const AgentPane*> out;
  for (auto& p : panes)
    if (p.session == session && !p.agent.empty()) out.push_back(&p);
  return out;
}

std::vector<std::string> agent_kind_chip_labels(const std::vector<AgentKindCount>& counts) {
  std::vector<std::string> out;
  for (auto& c : counts) out.push_back(agent_label(c.kind) + " " + std::to_string(c.count));
  return out;
}

const std::string* find_nested_entry(const NestedMap& map, const std::string& outer, const std::string& inner) {
  auto o = map.find(outer);
  if (o == map.end()) return nullptr;
  auto i = o->second.find(inner);
  return i == o->second.end() ? nullptr : &i->second;
}

std::vector<std::string> path_components_text(const fs::path& path) {
  std::vector<std::string> out;
  for (auto& c : path) out.push_back(varlith::core::utf8_lossy(c.string()));
  return out;
}

std::optional<std::string> window_docs_path(const workspace::model::DocumentsIndex& index, const SavedTarget& machine,
                                            const std::string& session, const std::string& window) {
  if (!std::holds_alternative<LocalTarget>(machine) || !index.vault_index || !index.vault_index->dirs) return std::nullopt;
  const auto& dirs = *index.vault_index->dirs;
  // The folder found for the session is the outer key for finding the window's own, so the lookups
  // must run in this order.
  const std::string* folder = find_nested_entry(dirs, "", session);
  if (!folder) return std::nullopt;
  const std::string* sub = find_nested_entry(dirs, *folder, window);
  if (!sub) return std::nullopt;
  fs::path root = fs::path(index.vault_index->root);
  fs::path path = root / *folder / *sub;
  // "Under the root" is decided on normalised components, so a ".." that
  // climbs out is outside however the text begins.
  auto under = path_components_text(path.lexically_normal());
  auto top = path_components_text(root.lexically_normal());
  // A trailing slash yields an empty last component: "/v/" splits into "/", "v" and "", which
  // would not match "/", "v", "a".
  std::erase(under, std::string());
  std::erase(top, std::string());
  // The size test must come first, since std::equal reads as many components of under as top has.
  // Comparing whole components keeps "/v2" from counting as below "/v".
  if (under.size() < top.size() || !std::equal(top.begin(), top.end(), under.begin())) return std::string();
  std::string out;
  for (auto it = under.begin() + std::ptrdiff_t(top.size()); it != under.end(); ++it) {
    if (*it == ".") continue;
    // A relative root can leave ".." after the prefix: root ".." with folder ".." and sub "x"
    // normalises to "../../x", which passes the prefix test and is rejected here.
    if (*it == "..") return std::string();
    if (!out.empty()) out += '/';
    out += *it;
  }
  return out;
}

std::vector<varlith::core::machines::Machine> other_machines(const workspace::model::Machines& machines,
                                                             const std::optional<LocalIdentity>& local) {
  std::vector<varlith::core::machines::Machine> out;
  for (auto& m : machines.account_machines) {
    // A known slug decides alone, so a machine sharing the hostname under another slug stays
    // listed. The hostname counts only while the local slug is empty, and without a local identity
    // nothing is left out.
    if (local && !local->slug.empty() && m.slug == local->slug) continue;
    if (local && local->slug.empty() && m.hostname == local->hostname) continue;
    out.push_back(m);
  }
  return out;
}

}  // namespace varlith::sidebar
