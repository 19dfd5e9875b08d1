#pragma once
// The graph view as the workspace's item of kind "graph": one view per
// machine's session (or every session), fed every machine's agents as the
// workspace reads them.

#include "desktop/app/views/graph/graph_view.hpp"
#include "desktop/ui/core/app.hpp"

namespace varlith::graph {

// Registers the kind "graph"; its details pane embeds the conversations
// `conversations` makes (none without it).
void register_graph_item(ui::App& app, ConversationFactory conversations = {});

}  // namespace varlith::graph
