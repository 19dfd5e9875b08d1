/*
 * Works out who works for whom among the agent rows of several machines, and words the labels that
 * follow from it. A worker's row names its coordinator by a parent text, either a bare pane id or
 * a machine's slug, a slash and the id, which is resolved against the local slug and the account
 * machines. Single questions scan the rows; for many at once the rows are gathered into one sorted
 * list, an index is built over it, and the tree walk and the orphan search read the index. That
 * index points into the list, which must outlive it unchanged.
 */
#include "desktop/app/model/agent_tree.hpp"

#include <algorithm>
#include <tuple>
#include <unordered_set>

#include <sys/mman.h>

#include <fmt/format.h>

#include "desktop/kit/text_input.hpp"

namespace varlith {

namespace {

const std::vector<AgentPane>* rows_of(const AgentTree& tree, const SavedTarget& machine) {
  auto it = tree.rows.agent_rows.find(machine);
  return it == tree.rows.agent_rows.end() ? nullptr : &it->second;
}

// The window rows last read for the session: the sidebar's, else those of
// a view that shows it.
const std::vector<varlith::core::mux::WindowInfo>* window_rows_of(const AgentTree& tree, const SavedTarget& machine,
                                                                  const std::string& session) {
  // An entry in the sidebar's list wins even when it holds no windows. The views are asked only
  // when there is no entry, and view_windows may be unset.
  const auto& listed = tree.sessions.session_windows;
  if (auto it = listed.find({machine, session}); it != listed.end()) return &it->second;
  return tree.view_windows ? tree.view_windows(machine, session) : nullptr;
}

// Whether machine_ref_for_slug of the slug is that machine, without making one.
bool names_machine(const AgentTree& tree, std::string_view slug, const SavedTarget& m) {
  // Takes the same steps in the same order as machine_ref_for_slug, local slug first, and must be
  // changed together with it. Otherwise looking up a worker's coordinator and looking down for a
  // coordinator's workers would disagree.
  if (!tree.local_slug.empty() && tree.local_slug == slug) return std::holds_alternative<LocalTarget>(m);
  for (auto& a : tree.machines.account_machines)
    if (a.slug == slug) {
      auto* remote = std::get_if<RemoteTarget>(&m);
      // The name counts too, as it is part of the target: a target with the right slug but another
      // name than the account's is a different machine here. The first account with the slug
      // decides.
      return remote && remote->slug == a.slug && remote->name == a.name;
    }
  return false;
}

// Once this is true, callers read row.orch and its parent without another test. A row with a
// parent but another role is no worker.
bool is_worker(const AgentPane& row) { return row.orch && row.orch->role == "worker" && !row.orch->parent.empty(); }

// Asks for the block's whole 2 MiB pages to be huge ones. The gathered
// rows are walked end to end several times a frame, a kilobyte a row: at
// 20,000 agents, faulting in and walking 4 KiB pages (a miss of the page
// table's cache every few rows) was a fifth of the sidebar's first frame.
// Where huge pages are not to be had, it asks in vain.
void advise_huge_pages(void* at, std::size_t bytes) {
  // The start is rounded up and the end down, so only pages wholly inside the block are named. A
  // block from 3 MiB to 9 MiB gives 4 to 8 MiB, two pages; one that covers no whole page gives
  // nothing to ask for.
  constexpr std::uintptr_t huge = std::uintptr_t(2) << 20;
  const auto begin = (reinterpret_cast<std::uintptr_t>(at) + huge - 1) & ~(huge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(at) + bytes) & ~(huge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// One counter for each thread, so counting takes no lock; a reader sees only the work done on its
// own thread.
TreeWork& tree_work() {
  thread_local TreeWork work;
  return work;
}

}  // namespace

TreeWork tree_work_on_this_thread() { return tree_work(); }

// An empty local slug means it is not known and matches nothing. The local machine is tried first,
// so it wins over an account machine with the same slug.
std::optional<SavedTarget> machine_ref_for_slug(const AgentTree& tree, std::string_view slug) {
  if (!tree.local_slug.empty() && tree.local_slug == slug) return LocalTarget{};
  for (auto& m : tree.machines.account_machines)
    if (m.slug == slug) return RemoteTarget{m.slug, m.name};
  return std::nullopt;
}

// Empty for a row that is no worker and for a slug that is not known. Whether the pane named has a
// row is not looked at, which is what lets the orphan search find the missing ones. On studio the
// parent "%2" means studio's own %2, while "here/%2" means %2 on the machine with the slug "here".
std::optional<PaneRef> worker_coordinator(const AgentTree& tree, const SavedTarget& machine, const AgentPane& row) {
  if (!is_worker(row)) return std::nullopt;
  MachinePane parts = split_machine_pane(row.orch->parent);
  if (!parts.machine) return PaneRef{machine, std::string(parts.pane)};
  auto at = machine_ref_for_slug(tree, *parts.machine);
  if (!at) return std::nullopt;
  return PaneRef{*at, std::string(parts.pane)};
}

// Answers only when the coordinator is on the worker's own machine, named by a bare id or by that
// machine's slug. The view points into the row's parent text and is good only as long as the row
// is.
std::optional<std::string_view> coordinator_here(const AgentTree& tree, const SavedTarget& machine,
                                                 const AgentPane& row) {
  if (!is_worker(row)) return std::nullopt;
  MachinePane parts = split_machine_pane(row.orch->parent);
  if (parts.machine && !names_machine(tree, *parts.machine, machine)) return std::nullopt;
  return parts.pane;
}

// Copies each row, so the result outlives the tree's rows; workers_at gives pointers where that is
// not needed.
std::vector<MachineRow> find_workers_of(const AgentTree& tree, const PaneRef& coordinator) {
  std::vector<MachineRow> out;
  for (auto& w : internal::workers_at(tree, coordinator)) out.push_back({*w.machine, *w.row});
  return out;
}

// The first name that is not empty is taken: the window's, the orchestration's, the title, then
// the bare pane id. Panes that share a named window therefore share a display name.
std::string pane_display_name(const AgentTree& tree, const PaneRef& pane) {
  const auto* rows = rows_of(tree, pane.machine);
  if (!rows) return pane.pane;
  auto row = std::find_if(rows->begin(), rows->end(), [&](const AgentPane& r) { return r.id == pane.pane; });
  if (row == rows->end()) return pane.pane;
  if (const auto* windows = window_rows_of(tree, pane.machine, row->session))
    for (auto& w : *windows)
      if (w.index == row->window && !w.name.empty()) return w.name;
  if (row->orch && !row->orch->name.empty()) return row->orch->name;
  if (!row->title.empty()) return row->title;
  return pane.pane;
}

std::string machine_display_name(const AgentTree& tree, const SavedTarget& machine) {
  if (std::holds_alternative<LocalTarget>(machine)) return tree.local_name;
  auto& r = std::get<RemoteTarget>(machine);
  return r.name.empty() ? r.slug : r.name;
}

std::optional<CoordinatorLabel> coordinator_label(const AgentTree& tree, const SavedTarget& machine,
                                                  const AgentPane& row) {
  if (!is_worker(row)) return std::nullopt;
  auto coordinator = worker_coordinator(tree, machine, row);
  // The slug is not known, so there is no pane to look up and the label comes from the parent text
  // alone.
  if (!coordinator) return CoordinatorLabel{display_name_of(row.orch->parent), std::nullopt};
  CoordinatorLabel out{pane_display_name(tree, *coordinator), std::nullopt};
  // The machine is named only when it differs from the worker's own.
  if (!(coordinator->machine == machine)) out.machine = machine_display_name(tree, coordinator->machine);
  return out;
}

std::optional<AgentPane> window_lead_pane(const AgentTree& tree, const SavedTarget& machine, std::string_view session,
                                          std::int64_t window) {
  if (const AgentPane* lead = internal::lead_row(tree, machine, session, window)) return *lead;
  return std::nullopt;
}

std::optional<std::size_t> team_size_of(const AgentTree& tree, const SavedTarget& machine, const AgentPane& row,
                                        const WorkerIndex* index) {
  // Only a row that itself has a parent gets a size; a coordinator at the top of its tree gets
  // none.
  if (!row.orch || row.orch->parent.empty()) return std::nullopt;
  std::size_t workers = index ? index->workers_of(PaneRef{machine, row.id})
                              : internal::workers_at(tree, PaneRef{machine, row.id}).size();
  if (workers == 0) return std::nullopt;
  // The session's graph may know of more members than there are worker rows, so its count is
  // preferred when it is not zero. It is asked only after at least one worker row was found, and
  // the first node with the pane's id settles it.
  if (auto g = tree.graphs.graphs.find({machine, row.session}); g != tree.graphs.graphs.end())
    for (auto& node : g->second.nodes)
      if (node.id == row.id) {
        if (auto* lead = node.team.lead(); lead && lead->members != 0) return lead->members;
        break;
      }
  return workers;
}

std::vector<MachineRow> all_pane_rows_sorted(const AgentTree& tree) {
  std::vector<MachineRow> out;
  all_pane_rows_sorted(tree, out);
  return out;
}

// Fills the caller's list in place so that a list kept between frames reuses its memory. An index
// built over the earlier contents points into rows that are now overwritten and must be built
// again.
void all_pane_rows_sorted(const AgentTree& tree, std::vector<MachineRow>& out) {
  std::vector<const SavedTarget*> machines;
  for (auto& [machine, rows] : tree.rows.agent_rows) machines.push_back(&machine);
  std::stable_sort(machines.begin(), machines.end(),
                   [](const SavedTarget* a, const SavedTarget* b) { return machine_ref_order(*a, *b); });
  // Sized up front: growing the list would copy every row gathered so far
  // again, which at thousands of agents is most of the sidebar's frame.
  std::size_t count = 0;
  for (auto& [machine, rows] : tree.rows.agent_rows) count += rows.size();
  if (out.size() > count) out.resize(count);
  if (out.capacity() < count) {
    out.reserve(count);
    // Asked before the new rows are written, since pages that are already faulted in gain less
    // from it.
    advise_huge_pages(out.data(), out.capacity() * sizeof(MachineRow));
  }
  std::size_t i = 0;
  for (auto* machine : machines)
    for (auto& row : tree.rows.agent_rows.at(*machine)) {
      // Rows left from the last filling are assigned over, and only the surplus is built new: with
      // 3 old rows and 5 wanted, three are assigned and two appended. The space reserved above
      // keeps the appending from moving the list.
      if (i < out.size()) {
        out[i].machine = *machine;
        out[i].row = row;
      } else {
        out.emplace_back(*machine, row);
      }
      i++;
    }
}

std::vector<WorkerNode> collect_worker_tree(const AgentTree& tree, const std::vector<MachineRow>& rows,
                                            const PaneRef& coordinator, std::uint32_t depth_limit, SeenPanes& seen) {
  // Returns before the index is built, and like the indexed form leaves seen untouched at a limit
  // of 0.
  if (depth_limit == 0) return {};
  return collect_worker_tree(index_workers(tree, rows), coordinator, depth_limit, seen);
}

// Hashes the machine by its address, not its value. This holds only while equal machines share one
// place, so a View must be made from row_places or place_of, never from the address of some other
// copy.
std::size_t WorkerIndex::ViewHash::operator()(const View& k) const {
  return std::hash<std::string_view>{}(k.second) ^ (reinterpret_cast<std::uintptr_t>(k.first) * 0x9e3779b97f4a7c15ULL);
}

// The table keeps only row numbers; the hash narrows the search and the comparison settles it. Of
// rows with the same machine and id, the first is found.
std::optional<std::size_t> WorkerIndex::pane_at(const View& pane) const {
  return panes.find(ViewHash{}(pane), [&](std::uint32_t i) {
    return row_places[i] == pane.first && (*rows)[i].row.id == pane.second;
  });
}

std::span<const std::size_t> WorkerIndex::workers_at(const View& coordinator) const {
  auto n = coordinators.find(ViewHash{}(coordinator),
                             [&](std::uint32_t n) { return coordinator_views[n] == coordinator; });
  if (!n) return {};
  // The rows of coordinator n lie between starts[n] and starts[n + 1]. With starts 0, 2, 5,
  // coordinator 1 has the three entries from 2 to 4. The span points into the index.
  return std::span(reports).subspan(starts[*n], starts[*n + 1] - starts[*n]);
}

// Turns any copy of a machine into the one pointer the index uses for it. Null means that no row
// is on that machine and no worker's parent resolved to it, so callers can answer with nothing.
const SavedTarget* WorkerIndex::place_of(const SavedTarget& machine) const {
  for (const SavedTarget* p : places)
    if (p == &machine || *p == machine) return p;
  return nullptr;
}

WorkerIndex index_workers(const AgentTree& tree, const std::vector<MachineRow>& rows) {
  WorkerIndex w;
  w.rows = &rows;
  w.panes.reserve(rows.size());
  w.coordinators.reserve(rows.size() / 8);
  // The rows come machine by machine: a row's machine is mostly the one
  // placed last.
  const SavedTarget* last = nullptr;
  // The first row seen of a machine lends its address as that machine's place, and later rows with
  // an equal machine get the same pointer. From then on comparing two pointers compares two
  // machines.
  auto place = [&](const SavedTarget& machine) {
    if (last && *last == machine) return last;
    if (const SavedTarget* p = w.place_of(machine)) return last = p;
    w.places.push_back(&machine);
    return last = &machine;
  };
  auto& row_places = w.row_places;
  row_places.resize(rows.size());
  for (std::size_t i = 0; i < rows.size(); i++) row_places[i] = place(rows[i].machine);
  // The machines placed so far carry rows; those placed below, none.
  const std::size_t carried = w.places.size();
  auto has_rows = [&](const SavedTarget* machine) {
    return std::find(w.places.begin(), w.places.begin() + std::ptrdiff_t(carried), machine) !=
           w.places.begin() + std::ptrdiff_t(carried);
  };
  // A slug's machine as worker_coordinator finds it: a row's own where one
  // carries it, else one held by the index; none for a slug not known.
  std::map<std::string_view, const SavedTarget*> slugs;
  auto machine_of = [&](std::string_view slug) -> const SavedTarget* {
    // A slug that is not known stays in the map as null, so it too is looked up only once however
    // many workers name it.
    auto [it, added] = slugs.try_emplace(slug, nullptr);
    if (!added) return it->second;
    auto at = machine_ref_for_slug(tree, slug);
    if (!at) return nullptr;
    if (const SavedTarget* p = w.place_of(*at)) return it->second = p;
    // Held in a map behind a pointer, so its address stays the same when further machines are
    // added and when the index is moved.
    const SavedTarget* held = &w.machines->try_emplace(std::string(slug), *at).first->second;
    w.places.push_back(held);
    return it->second = held;
  };
  // Each worker's coordinator numbered as first named, its rows counted,
  // then placed in the rows' order.
  constexpr std::uint32_t none = ~std::uint32_t(0);
  // Row numbers are kept in 32 bits, and the largest value is set aside to mean that the row has
  // no coordinator that could be resolved.
  std::vector<std::uint32_t> reports_to(rows.size(), none);
  std::vector<std::size_t> counts;
  for (std::size_t i = 0; i < rows.size(); i++) {
    const auto& r = rows[i];
    const WorkerIndex::View pane{row_places[i], r.row.id};
    // Keeps the first of two rows with the same pane, as a scan from the front would.
    w.panes.try_emplace(WorkerIndex::ViewHash{}(pane), std::uint32_t(i), [&](std::uint32_t at) {
      return row_places[at] == pane.first && rows[at].row.id == pane.second;
    });
    if (!is_worker(r.row)) continue;
    MachinePane parts = split_machine_pane(r.row.orch->parent);
    const SavedTarget* machine = parts.machine ? machine_of(*parts.machine) : row_places[i];
    if (!machine) continue;
    const WorkerIndex::View coordinator{machine, parts.pane};
    auto same = [&](std::uint32_t at) { return w.coordinator_views[at] == coordinator; };
    const auto next = std::uint32_t(counts.size());
    std::uint32_t n = w.coordinators.try_emplace(WorkerIndex::ViewHash{}(coordinator), next, same);
    // The table answers with next only for a coordinator not met before. Its count and its view
    // are then added together, so that both lists stay numbered alike.
    if (n == counts.size()) counts.push_back(0), w.coordinator_views.push_back(coordinator);
    counts[n]++;
    reports_to[i] = n;
    // Notes the workers that could be orphans: the coordinator is on another machine, and that
    // machine has rows to judge by. A machine without rows may simply not have reported, so its
    // workers are left out.
    if (machine != row_places[i] && has_rows(machine)) w.away.emplace_back(i, n);
  }
  w.starts.assign(counts.size() + 1, 0);
  // Running sums turn counts into ranges: counts of 2 and 3 give starts 0, 2, 5.
  for (std::size_t n = 0; n < counts.size(); n++) w.starts[n + 1] = w.starts[n] + counts[n];
  w.reports.resize(w.starts.back());
  // Each count is used up as the distance from the end of its range, so the range fills from the
  // front. For the range 2 to 5 with count 3, the rows go to 2, 3 and 4 and keep their order.
  for (std::size_t i = 0; i < rows.size(); i++)
    if (reports_to[i] != none) w.reports[w.starts[reports_to[i] + 1] - counts[reports_to[i]]--] = i;
  return w;
}

std::size_t WorkerIndex::workers_of(const PaneRef& coordinator) const {
  const SavedTarget* at = place_of(coordinator.machine);
  if (!at) return 0;
  return workers_at(View{at, coordinator.pane}).size();
}

// The index's answer to what internal::workers_at finds by a scan. The pointers lead into the row
// list, not into the tree.
std::vector<std::pair<const SavedTarget*, const AgentPane*>> WorkerIndex::rows_at(const PaneRef& coordinator) const {
  std::vector<std::pair<const SavedTarget*, const AgentPane*>> out;
  const SavedTarget* at = place_of(coordinator.machine);
  if (!at || !rows) return out;
  for (std::size_t i : workers_at(View{at, coordinator.pane})) out.push_back({&(*rows)[i].machine, &(*rows)[i].row});
  // The machines as the model keeps them, each one's rows in their order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  return out;
}

namespace {

// One walk down a coordinator's workers. A pane it placed is its machine's
// place in the index and its row's id, each machine having one place; the
// panes an earlier walk placed, when given, are asked as well.
struct WorkerWalk {
  using View = WorkerIndex::View;
  const WorkerIndex& w;
  const SeenPanes* before = nullptr;
  std::vector<View> placed;
  PlaceTable table;
  // The walk's own table is asked first, as the earlier walks' set needs a copy of the pane id for
  // each question.
  bool seen(const View& pane, const SavedTarget& machine) const {
    auto same = [&](std::uint32_t i) { return placed[i] == pane; };
    if (table.find(WorkerIndex::ViewHash{}(pane), same)) return true;
    return before && before->contains({machine, std::string(pane.second)});
  }
  // Placing a pane twice changes nothing: the table then answers with the earlier number, and the
  // list is not added to.
  void place(const View& pane) {
    const auto at = std::uint32_t(placed.size());
    auto same = [&](std::uint32_t i) { return placed[i] == pane; };
    if (table.try_emplace(WorkerIndex::ViewHash{}(pane), at, same) == at) placed.push_back(pane);
  }
  // Goes down depth first, with limit as the number of levels still allowed. A pane reachable by
  // two ways stands only where the walk met it first.
  std::vector<WorkerNode> below(const View& coordinator, std::uint32_t limit) {
    const auto& rows = *w.rows;
    const AgentPane* own = nullptr;
    // The coordinator may have no row of its own. Its workers are still listed, only without the
    // window test below.
    if (auto i = w.pane_at(coordinator)) own = &rows[*i].row;
    auto reports = w.workers_at(coordinator);
    std::vector<std::size_t> found(reports.begin(), reports.end());
    std::stable_sort(found.begin(), found.end(), [&](std::size_t a, std::size_t b) {
      return coordinator_worker_order(*coordinator.first, rows[a], rows[b]);
    });
    std::vector<WorkerNode> out;
    out.reserve(found.size());
    for (std::size_t i : found) {
      auto& r = rows[i];
      const View pane{w.row_places[i], r.row.id};
      if (seen(pane, r.machine)) continue;
      // A worker in its coordinator's own window gets no node. It is skipped before it is placed,
      // so it is not marked as seen, and its own workers are not walked from here.
      if (own && pane.first == coordinator.first && r.row.session == own->session && r.row.window == own->window)
        continue;
      // Must come before the step down: if %a and %b name each other, the walk from %a places %b,
      // then finds %a already placed and ends.
      place(pane);
      std::vector<WorkerNode> under;
      // At limit 1 the node is added without children, even if it has workers.
      if (limit > 1) under = below(pane, limit - 1);
      out.emplace_back(r.row, std::move(under), r.machine);
    }
    return out;
  }
};

}  // namespace

namespace {

// The walk down from the coordinator; none where the index has no place for
// its machine.
std::vector<WorkerNode> walk_from(WorkerWalk& walk, const PaneRef& coordinator, std::uint32_t limit) {
  const SavedTarget* at = walk.w.place_of(coordinator.machine);
  if (!at) return {};
  // The coordinator counts as placed from the start, so a loop cannot put it below itself.
  walk.place({at, coordinator.pane});
  return walk.below({at, coordinator.pane}, limit);
}

}  // namespace

// Walks that share one seen set never show a pane twice between them, so the order in which the
// coordinators are walked decides who gets a disputed worker.
std::vector<WorkerNode> collect_worker_tree(const WorkerIndex& w, const PaneRef& coordinator, std::uint32_t limit,
                                            SeenPanes& seen) {
  if (limit == 0 || !w.rows) return {};
  seen.insert({coordinator.machine, coordinator.pane});
  WorkerWalk walk{w, &seen};
  auto out = walk_from(walk, coordinator, limit);
  // Added only after the walk, which until then keeps its panes in its own table and merely reads
  // seen.
  for (const auto& [machine, pane] : walk.placed) seen.insert({*machine, std::string(pane)});
  return out;
}

// Stands alone: nothing is carried from one walk to the next, so the same pane may appear in the
// trees of two coordinators.
std::vector<WorkerNode> collect_worker_tree(const WorkerIndex& w, const PaneRef& coordinator, std::uint32_t limit) {
  if (limit == 0 || !w.rows) return {};
  WorkerWalk walk{w};
  return walk_from(walk, coordinator, limit);
}

// Looks only on the given machine, and takes the first row there that leads the pane's run. A pane
// without a run has no answer.
std::optional<PaneRef> run_coordinator_of(const std::vector<MachineRow>& rows, const AgentPane& pane,
                                          const SavedTarget& machine) {
  if (!pane.orch || pane.orch->run.empty()) return std::nullopt;
  for (auto& r : rows) {
    tree_work().rows_read++;
    if (r.machine == machine && r.row.orch && r.row.orch->role == "coordinator" && r.row.orch->run == pane.orch->run)
      return PaneRef{r.machine, r.row.id};
  }
  return std::nullopt;
}

namespace {

// The orphans found, each with a copy of its row, placed under their run's
// coordinator.
std::vector<PlacedOrphan> place_orphans(const std::vector<MachineRow>& rows,
                                        std::vector<std::pair<const MachineRow*, PaneRef>>& found) {
  std::vector<PlacedOrphan> out;
  if (found.empty()) return out;
  // In orphan_worker_order, sorted before the rows are copied: moving
  // whole rows about while sorting thousands was most of the cost.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return std::tuple(slug_text(a.first->machine), std::string_view(a.first->row.id)) <
           std::tuple(slug_text(b.first->machine), std::string_view(b.first->row.id));
  });
  out.reserve(found.size());
  // Moves the coordinators out of found, which is of no use to the caller afterwards.
  for (auto& [r, coordinator] : found)
    out.push_back(PlacedOrphan{OrphanedWorker{r->row, r->machine, std::move(coordinator)}, std::nullopt});
  // Each run's first coordinator on each machine, as run_coordinator_of
  // finds it, from one pass over the rows.
  std::map<SavedTarget, std::unordered_map<std::string_view, const MachineRow*>> leads;
  for (auto& r : rows) {
    tree_work().rows_read++;
    if (r.row.orch && r.row.orch->role == "coordinator" && !r.row.orch->run.empty())
      leads[r.machine].try_emplace(r.row.orch->run, &r);
  }
  // The run is looked up on the machine of the missing coordinator, not on the worker's. If a
  // worker names %3, which is gone, and its run is now led by %8 on that machine, it is placed
  // under %8. With no such leader, place stays empty.
  for (auto& o : out) {
    const auto& orch = o.orphan.pane.orch;
    if (!orch || orch->run.empty()) continue;
    auto m = leads.find(o.orphan.coordinator.machine);
    if (m == leads.end()) continue;
    if (auto at = m->second.find(orch->run); at != m->second.end())
      o.place = PaneRef{at->second->machine, at->second->row.id};
  }
  return out;
}

}  // namespace

// An orphan is a worker whose coordinator is on another machine that does have rows, but none for
// that pane.
std::vector<PlacedOrphan> collect_orphaned_workers(const AgentTree& tree, const std::vector<MachineRow>& rows) {
  // The pane ids of each machine a worker's coordinator is on, read once
  // for all its workers: asking each worker's machine again would grow as
  // the square of the workers whose coordinator is on another machine.
  std::map<SavedTarget, std::unordered_set<std::string_view>> ids;
  auto has_pane = [&](const SavedTarget& machine, const std::vector<AgentPane>& there, const std::string& pane) {
    auto [it, added] = ids.try_emplace(machine);
    if (added) {
      it->second.reserve(there.size());
      for (auto& p : there) {
        tree_work().rows_read++;
        it->second.insert(p.id);
      }
    }
    return it->second.contains(pane);
  };
  std::vector<std::pair<const MachineRow*, PaneRef>> found;
  for (auto& r : rows) {
    tree_work().rows_read++;
    // Most workers report to a pane of their own machine: told apart
    // without a copy of their coordinator's reference.
    if (!is_worker(r.row) || coordinator_here(tree, r.machine, r.row)) continue;
    auto coordinator = worker_coordinator(tree, r.machine, r.row);
    // A slug that is not known tells nothing about the pane, so the worker is not called an
    // orphan.
    if (!coordinator) continue;
    const auto* there = rows_of(tree, coordinator->machine);
    if (!there || there->empty() || has_pane(coordinator->machine, *there, coordinator->pane)) continue;
    found.emplace_back(&r, std::move(*coordinator));
  }
  return place_orphans(rows, found);
}

// Gives the same orphans without asking the tree, provided the index was built over all rows. The
// tests of machine and rows were made when away was filled, so only the pane itself is left to
// look for.
std::vector<PlacedOrphan> collect_orphaned_workers(const WorkerIndex& w) {
  std::vector<std::pair<const MachineRow*, PaneRef>> found;
  if (!w.rows) return {};
  for (const auto& [i, n] : w.away) {
    tree_work().rows_read++;
    const WorkerIndex::View& coordinator = w.coordinator_views[n];
    if (w.pane_at(coordinator)) continue;
    found.emplace_back(&(*w.rows)[i], PaneRef{*coordinator.first, std::string(coordinator.second)});
  }
  return place_orphans(*w.rows, found);
}

// Orphans for which no place was found match no key and are not returned for any coordinator.
std::vector<OrphanedWorker> coordinator_orphans(const std::vector<PlacedOrphan>& placed, const PaneRef& key) {
  std::vector<OrphanedWorker> out;
  for (auto& p : placed)
    if (p.place && *p.place == key) out.push_back(p.orphan);
  return out;
}

// Writes a worker's pane as the coordinator's machine would name it, the reverse of reading a
// parent: %4 on studio is "%4" to studio and "studio/%4" to the others. A local worker cannot be
// named elsewhere while the local slug is not known.
std::optional<std::string> worker_reference(const AgentTree& tree, const SavedTarget& worker, const std::string& pane,
                                            const SavedTarget& coordinator) {
  if (worker == coordinator) return pane;
  if (auto* r = std::get_if<RemoteTarget>(&worker)) return r->slug + "/" + pane;
  if (tree.local_slug.empty()) return std::nullopt;
  return tree.local_slug + "/" + pane;
}

// Members with a pane come first, in the order of session, window and pane. After them come those
// the lead itself lists but for which no pane was found.
std::vector<TeammateEntry> teammates_of(const AgentPane& lead, const std::vector<AgentPane>& panes) {
  if (!lead.team || lead.team->role != "lead") return {};
  std::vector<const AgentPane*> members;
  for (auto& p : panes)
    if (p.id != lead.id && p.team && p.team->role == "teammate" && p.team->leadPane == lead.id) members.push_back(&p);
  std::stable_sort(members.begin(), members.end(), [](const AgentPane* a, const AgentPane* b) {
    return std::tuple(std::string_view(a->session), a->window, a->pane) <
           std::tuple(std::string_view(b->session), b->window, b->pane);
  });
  std::vector<TeammateEntry> out;
  std::set<std::string_view> named;
  for (auto* m : members) {
    // Remembered so that the lead's own list does not add the same member again. A pane without a
    // member name cannot be matched this way.
    if (!m->team->member.empty()) named.insert(m->team->member);
    out.push_back(TeammateEntry{*m, {}, {}, {}});
  }
  if (lead.teammates)
    for (auto& t : *lead.teammates)
      if (!named.contains(t.name)) out.push_back(TeammateEntry{std::nullopt, lead.id, t.name, t.state});
  return out;
}

// An entry without a pane carries its own name and state; with a pane, the row's are used and
// those fields are empty.
std::string teammate_name(const TeammateEntry& e) {
  if (!e.pane) return e.name;
  if (e.pane->team && !e.pane->team->member.empty()) return e.pane->team->member;
  return e.pane->agent;
}

std::string teammate_state(const TeammateEntry& e) { return e.pane ? e.pane->state : e.state; }

bool team_ended(const TeammateEntry& e) { return e.pane && e.pane->team && e.pane->team->ended; }

// A member whose team has ended counts as done, whatever state its pane still reports.
bool teammate_done(const TeammateEntry& e) { return team_ended(e) || teammate_state(e) == "done"; }

// Built from slugs and ids and not from display names, so renaming a machine or a window does not
// lose the fold. For a local machine with no slug, "local" stands in.
std::string agent_fold_key(const AgentTree& tree, const SavedTarget& machine, const AgentPane& lead,
                           std::string_view kind, bool done) {
  std::string m;
  if (auto* r = std::get_if<RemoteTarget>(&machine)) m = r->slug;
  else m = tree.local_slug.empty() ? std::string("local") : tree.local_slug;
  return fmt::format("{}/{}/{}/{}{}", m, lead.session, lead.id, kind, done ? "-done" : "");
}

// Counts of zero are left out: 2 running, 0 lost and 1 done give "2 running, 1 done". All zeros
// give an empty text, on which group_label falls back to the plain number.
std::string count_summary(const std::vector<std::pair<std::string_view, std::size_t>>& counts) {
  std::string out;
  for (auto& [label, n] : counts) {
    if (n == 0) continue;
    if (!out.empty()) out += ", ";
    out += fmt::format("{} {}", n, label);
  }
  return out;
}

std::string group_label(std::string_view name, const std::vector<std::pair<std::string_view, std::size_t>>& counts,
                        std::size_t n) {
  std::string summary = count_summary(counts);
  return summary.empty() ? fmt::format("{} · {}", name, n) : fmt::format("{} · {}", name, summary);
}

// The groups point into subs.items, so subs must outlive them unchanged.
SubagentGroups split_subagents(const varlith::core::agents::Subagents& subs) {
  SubagentGroups g;
  for (auto& item : subs.items) {
    if (item.state == "done") {
      g.done.push_back(&item);
      continue;
    }
    g.active.push_back(&item);
    // Any state but "running" and "done" counts as lost, so running and lost together make up the
    // active ones.
    if (item.state == "running") g.running++;
    else g.lost++;
  }
  // Latest end first. An item without an end time is ordered by its start, and equal ends are told
  // apart by the start.
  auto key = [](const varlith::core::agents::SubagentItem* i) {
    return std::pair(i->endedAt.value_or(i->startedAt), i->startedAt);
  };
  std::stable_sort(g.done.begin(), g.done.end(), [&](auto* a, auto* b) { return key(a) > key(b); });
  return g;
}

std::optional<std::string> subagent_elapsed(const varlith::core::agents::SubagentItem& item, std::int64_t now_ms) {
  // A start below 1 means the time is not known; it also keeps the subtraction below within range.
  if (item.startedAt < 1) return std::nullopt;
  // An item that has not ended is measured up to now, so its text changes with each call.
  std::int64_t end = item.endedAt.value_or(now_ms);
  // end - start cannot overflow once end is the larger and start positive.
  std::int64_t d = end > item.startedAt ? end - item.startedAt : 0;
  std::int64_t h = d / 3600000, m = d / 60000 % 60, sec = d / 1000 % 60;
  // Hours appear only from 3600000 ms on: 3725000 ms gives "1:02:05", and 125000 ms gives "2:05".
  if (d > 3599999) return fmt::format("{}:{:02}:{:02}", h, m, sec);
  return fmt::format("{}:{:02}", m, sec);
}

std::optional<std::string> lead_window_caption(const AgentTree& tree, const SavedTarget& machine,
                                               std::string_view session, std::int64_t window, std::string_view name) {
  const AgentPane* lead = internal::lead_row(tree, machine, session, window);
  // A window without an agent has no caption, even when it has a name.
  if (!lead) return std::nullopt;
  std::string out = name.empty() ? fmt::format("window {}", window) : fmt::format("{} · window {}", name, window);
  if (lead->orch && !lead->orch->worktree.empty()) out += fmt::format(" · ⑂ {}", kit::clean_input_text(lead->orch->worktree, false));
  return out;
}

namespace internal {

const AgentPane* lead_row(const AgentTree& tree, const SavedTarget& machine, std::string_view session,
                          std::int64_t window) {
  const auto* rows = rows_of(tree, machine);
  if (!rows) return nullptr;
  const AgentPane *first = nullptr, *lead = nullptr;
  for (auto& r : *rows) {
    if (r.session != session || r.window != window || r.agent.empty()) continue;
    // An orchestrated pane beats all others and ends the search. A team lead found earlier must
    // wait for the end of the loop, since such a pane may still follow.
    if (r.orch) return &r;
    if (!first) first = &r;
    if (!lead && r.team && r.team->role == "lead") lead = &r;
  }
  return lead ? lead : first;
}

// Reads every row of every machine for one coordinator, so asking it for many panes costs far more
// than the index. The pointers lead into the tree's rows and last only until those change.
std::vector<RowAt> workers_at(const AgentTree& tree, const PaneRef& coordinator) {
  std::vector<RowAt> out;
  for (auto& [machine, rows] : tree.rows.agent_rows)
    for (auto& row : rows)
      if (reports_to(tree, machine, row, coordinator)) out.push_back({&machine, &row});
  return out;
}

bool reports_to(const AgentTree& tree, const SavedTarget& machine, const AgentPane& row, const PaneRef& coordinator) {
  // Every parent ends with its pane id: most rows are told apart there.
  if (!is_worker(row) || !std::string_view(row.orch->parent).ends_with(coordinator.pane)) return false;
  MachinePane parts = split_machine_pane(row.orch->parent);
  // The test of the ending only sorts out most rows cheaply; the split and this exact comparison
  // decide.
  if (parts.pane != coordinator.pane) return false;
  // A bare id means the worker's own machine: "%2" on studio does not report to the local %2. This
  // must agree with worker_coordinator, as check_adoption goes up with that one and down with this
  // one.
  if (!parts.machine) return machine == coordinator.machine;
  return names_machine(tree, *parts.machine, coordinator.machine);
}

}  // namespace internal

}  // namespace varlith
