/*
 * Decides whether one agent may be put to work under another, by walking up from the target and
 * down from the worker through the same agent rows. The walk up finds loops and counts the agents
 * that would stand above the worker; the walk down adds the levels the worker brings along. The
 * remaining functions pass that verdict on as a code or as the words of a tip.
 */
#include "desktop/app/model/adoption.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace varlith {

namespace {

const AgentPane* row_of(const AgentTree& tree, const PaneRef& p) {
  auto it = tree.rows.agent_rows.find(p.machine);
  if (it == tree.rows.agent_rows.end()) return nullptr;
  for (auto& r : it->second)
    if (r.id == p.pane) return &r;
  return nullptr;
}

// Empty both for a pane without a row and for one whose row names no known coordinator. The
// coordinator returned may itself have no row; it then counts once and ends the walk.
std::optional<PaneRef> coordinator_of(const AgentTree& tree, const PaneRef& p) {
  const AgentPane* row = row_of(tree, p);
  if (!row) return std::nullopt;
  return worker_coordinator(tree, p.machine, *row);
}

}  // namespace

std::vector<PaneRef> pane_workers(const AgentTree& tree, const PaneRef& pane) {
  std::vector<PaneRef> out;
  for (auto& w : internal::workers_at(tree, pane)) out.push_back(PaneRef{*w.machine, w.row->id});
  return out;
}

// For two panes that name each other, depths 0 to 32 each add one level, so the answer is 33.
std::uint32_t worker_tree_height(const AgentTree& tree, const PaneRef& pane, std::uint32_t depth) {
  if (depth > kAdoptWalkLimit) return 0;
  std::uint32_t below = 0;
  bool any = false;
  for (auto& w : pane_workers(tree, pane)) {
    any = true;
    below = std::max(below, worker_tree_height(tree, w, depth + 1));
  }
  return any ? below + 1 : 0;
}

std::optional<AdoptionRefusal> check_adoption(const AgentTree& tree, const PaneRef& worker, const PaneRef& target) {
  if (worker == target) return AdoptionRefusal::OwnWorker;
  if (auto boss = coordinator_of(tree, worker); boss && *boss == target) return AdoptionRefusal::AlreadyWorksFor;
  std::uint32_t count = 0;
  std::optional<PaneRef> current = coordinator_of(tree, target);
  bool walked_off = false;
  while (current) {
    // Compared before the walk limit is, so a loop met on the last step is still reported as a
    // loop and not as depth.
    if (*current == worker) return AdoptionRefusal::WouldGoRound;
    if (count == kAdoptWalkLimit) {
      // A chain this long is refused whatever hangs below the worker.
      count = kAdoptWalkLimit + 2;
      walked_off = true;
      break;
    }
    current = coordinator_of(tree, *current);
    count++;
  }
  // So far count holds only the agents above the target; the target is one more. For %11 under %10
  // under %6 it goes from 2 to 3, and a worker of height 2 makes 5, over the limit of 4.
  if (!walked_off) count++;
  std::uint32_t height = worker_tree_height(tree, worker, 0);
  if (count + height > kAdoptDepthLimit) return AdoptionRefusal::TooDeep;
  return std::nullopt;
}

std::uint8_t adopt_refusal(const PaneRef& dragged, const PaneRef& target, const AgentTree& tree) {
  auto v = check_adoption(tree, dragged, target);
  return v ? std::uint8_t(*v) : kAdoptAccepted;
}

std::uint8_t row_adopt_check(const AgentTree& tree, const DraggedAgentRow& dragged, const PaneRef& target) {
  return adopt_refusal(PaneRef{dragged.machine, dragged.pane}, target, tree);
}

std::optional<AdoptionRefusal> adopt_verdict(const AgentTree& tree, const SavedTarget& machine, const std::string& pane,
                                             const PaneRef& target) {
  return check_adoption(tree, PaneRef{machine, pane}, target);
}

AdoptTip adopt_tip(std::optional<AdoptionRefusal> verdict, std::string_view worker, std::string_view target) {
  if (!verdict) return {fmt::format("Make {} a worker of {}", worker, target), true};
  return {adoption_refusal_text(*verdict, worker, target), false};
}

std::string adoption_refusal_text(AdoptionRefusal kind, std::string_view worker, std::string_view target) {
  switch (kind) {
    case AdoptionRefusal::OwnWorker: return fmt::format("{} can't be its own worker", worker);
    case AdoptionRefusal::AlreadyWorksFor: return fmt::format("{} already works for {}", worker, target);
    case AdoptionRefusal::WouldGoRound: return fmt::format("{} works under {}: it would go round", target, worker);
    case AdoptionRefusal::TooDeep:
      return fmt::format("Too deep: at most {} agents may be above a worker", kAdoptDepthLimit);
  }
  return {};
}

}  // namespace varlith
