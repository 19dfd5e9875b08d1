#pragma once
// One agent made the worker of another by dropping its card on the other's
// card, and a worker let go with its card's Release: the checks over the
// graph's "orch" edges, the drop target under the pointer, the requests to
// the machine's kelm and the texts their answers become.

#include <optional>
#include <string>

#include "desktop/app/shell/words.hpp"
#include "desktop/app/views/graph/graph_view.hpp"
#include "desktop/core/records/orch.hpp"

namespace varlith::graph {

// None when the dragged agent may become the target's worker. The edges
// come from other machines' answers: the walk up stops after 32 steps and
// the height below the dragged agent is counted once per node.
std::optional<AdoptionRefusal> adoption_refusal_reason(const std::string& dragged, const std::string& target,
                                                       const Graph& model);
std::string adoption_result_text(const core::orch::Adopted& answer, const std::string& coordinator,
                                 const std::string& coordinator_name, const std::string& worker,
                                 const std::string& worker_name);
// How a pane that was not told is described; empty for one that was.
std::string untold_phrase(const std::string& told);

// The card under the pointer (window pixels) while a card is dragged, and
// the hint it shows.
void track_drop_target(GraphView& v, ui::Point pointer);
// Makes the dragged agent (worker) a worker of the target (coordinator).
void start_graph_adoption(GraphView& v, const std::string& coordinator, const std::string& worker, Cx& cx);

}  // namespace varlith::graph
