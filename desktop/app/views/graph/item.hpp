#pragma once
// The graph view as the workspace's item of kind "graph": one view per
// machine's session (or every session), fed every machine's agents as the
// workspace reads them.

#include "desktop/ui/core/app.hpp"

namespace varlith::graph {

// Registers the kind "graph".
void register_graph_item(ui::App& app);

}  // namespace varlith::graph
