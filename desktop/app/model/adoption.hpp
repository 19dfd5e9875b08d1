#pragma once
// Whether a dragged agent may become the worker of a target pane: the new
// link must keep the coordinators and workers of every machine a shallow
// tree. Pure reads of the agent rows; the sidebar and the graph ask the
// same questions. The machine's kelm checks again: this only spares the
// request it would refuse.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app/model/adoption_refusal.hpp"
#include "desktop/app/model/agent_tree.hpp"
#include "desktop/app/model/dragged_rows.hpp"

namespace varlith {

// How far a walk up a chain of coordinators goes, and how deep the workers
// below a pane are counted, before the data is taken to loop.
inline constexpr std::uint32_t kAdoptWalkLimit = 32;

// None when the adoption may go on.
std::optional<AdoptionRefusal> check_adoption(const AgentTree& tree, const PaneRef& worker, const PaneRef& target);
// The levels of workers below the pane, counted at most 32 deep.
std::uint32_t worker_tree_height(const AgentTree& tree, const PaneRef& pane, std::uint32_t depth);
// The pane's direct workers, each under the machine that reports it.
std::vector<PaneRef> pane_workers(const AgentTree& tree, const PaneRef& pane);

// The check as a code: 0–3 as AdoptionRefusal, 255 accepted.
inline constexpr std::uint8_t kAdoptAccepted = 255;
std::uint8_t adopt_refusal(const PaneRef& dragged, const PaneRef& target, const AgentTree& tree);
// The dragged row's pane on its machine against the target.
std::uint8_t row_adopt_check(const AgentTree& tree, const DraggedAgentRow& dragged, const PaneRef& target);
std::optional<AdoptionRefusal> adopt_verdict(const AgentTree& tree, const SavedTarget& machine, const std::string& pane,
                                             const PaneRef& target);

// The tip over a target: "Make {worker} a worker of {target}", or why not.
struct AdoptTip {
  std::string text;
  bool allowed = false;
  bool operator==(const AdoptTip&) const = default;
};
AdoptTip adopt_tip(std::optional<AdoptionRefusal> verdict, std::string_view worker, std::string_view target);

}  // namespace varlith
