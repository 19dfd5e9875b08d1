#pragma once
// The agent graphs of the sessions: the last graph of each (machine,
// session), the tallies of each machine's sessions, and the machines whose
// last read of the tallies succeeded.

#include <map>
#include <set>
#include <string>
#include <utility>

#include "desktop/core/records/graph.hpp"
#include "desktop/core/state/tabs.hpp"

namespace varlith::workspace::model {

struct Graphs {
  std::map<std::pair<varlith::core::state::SavedTarget, std::string>, varlith::core::graph::Graph> graphs;
  std::map<std::pair<varlith::core::state::SavedTarget, std::string>, varlith::core::graph::GraphSummary>
      graph_summaries;
  std::set<varlith::core::state::SavedTarget> graph_read;
};

}  // namespace varlith::workspace::model
