#pragma once
// The chat as items the workspace shows over a terminal pane: "chat", an
// agent's conversation opened on the pane's agent record, and "subagent",
// one subagent's or teammate's conversation read only.

#include <optional>

#include "desktop/app/views/chat/chat_view.hpp"
#include "desktop/app/workspace/api/item.hpp"

namespace varlith::chat {

void register_chat_items(ui::App& app);

// The conversation an item of either kind shows; none for another item, or
// before it has one.
std::optional<ChatViewEntity> chat_view_of(const workspace::api::ItemHandle& item);

}  // namespace varlith::chat
