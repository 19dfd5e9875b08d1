#pragma once
// The graph view as the workspace's item of kind "graph": one view per
// machine's session (or every session), fed every machine's agents as the
// workspace reads them, its requests carried out through the workspace's
// services.

#include <optional>

#include "desktop/app/views/graph/graph_view.hpp"
#include "desktop/app/workspace/api/item.hpp"
#include "desktop/ui/core/app.hpp"

namespace varlith::graph {

// Registers the kind "graph"; its details pane embeds the conversations
// `conversations` makes (none without it).
void register_graph_item(ui::App& app, ConversationFactory conversations = {});
// The graph view an item of kind "graph" shows; none for another item.
std::optional<GraphViewEntity> graph_view_of(const workspace::api::ItemHandle& item);

}  // namespace varlith::graph
