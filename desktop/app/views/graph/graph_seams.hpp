#pragma once
// What desk-workspace asks of a graph tab: `call graph_event JSON`, a
// request sent from the graph as its view sends it, carried out once settled.

#include "desktop/app/workspace/api/seams.hpp"

namespace varlith::graph {

void add_graph_seams(workspace::api::seams::Host& s);

}  // namespace varlith::graph
