#pragma once
// The one wiring list: every view registers what it brings, in order.

#include "desktop/app/views/graph/graph_view.hpp"
#include "desktop/ui/core/app.hpp"

namespace varlith {

void register_views(ui::App& app);
// The graph's details pane's conversations: the chat view of the pane, or
// of the subagent within it.
graph::ConversationFactory graph_conversations();

}  // namespace varlith
