/*
 * Connects the separate views to the app and gives the graph a way to show chats. The registration
 * function passes the conversation factory on to the graph, which calls it later, when a
 * conversation is wanted. The factory therefore looks up the UI executor at each call and not at
 * registration. What it returns is a chat view together with the function that draws it, both
 * sharing ownership of the view.
 */
#include "desktop/app/main/views.hpp"

#include "desktop/app/views/agent_chart/agent_chart.hpp"
#include "desktop/app/views/cards/cards.hpp"
#include "desktop/app/views/chat/chat_view.hpp"
#include "desktop/app/views/chat/item.hpp"
#include "desktop/app/views/ci/ci_view.hpp"
#include "desktop/app/views/compose/compose_view.hpp"
#include "desktop/app/views/docs/docs_view.hpp"
#include "desktop/app/views/ghosts/ghosts_view.hpp"
#include "desktop/app/views/graph/item.hpp"
#include "desktop/app/views/metrics/item.hpp"
#include "desktop/app/views/settings/items.hpp"
#include "desktop/app/views/settings/settings_view.hpp"
#include "desktop/app/views/sidebar/panel.hpp"
#include "desktop/app/views/terminal/pane_terminal.hpp"
#include "desktop/app/views/status/items.hpp"
#include "desktop/app/online/online.hpp"
#include "desktop/app/views/vault/item.hpp"
#include "desktop/app/views/whats_new/whats_new_view.hpp"
#include "desktop/app/views/window_strip/window_strip.hpp"
#include "desktop/app/workspace/workspace_app.hpp"
#include "desktop/app/views/diff/item.hpp"
#include "desktop/app/views/changes/item.hpp"

namespace varlith {

graph::ConversationFactory graph_conversations() {
  return [](const graph::ConversationRequest& r, ui::App& app) -> std::optional<graph::Conversation> {
    // Without a UI executor no chat view can be built, so the caller gets no conversation; both
    // the global and the pointer inside it may be missing.
    auto* exec = app.try_global<UiExecutor>();
    if (!exec || !exec->exec) return std::nullopt;
    std::optional<chat::ChatViewEntity> view;
    // An empty subagent means the pane itself. Only that branch passes on can_type and the window;
    // a subagent's chat is not typed to.
    if (r.subagent.empty()) {
      // The record fills in with the view's first refresh.
      chat::agents::AgentPane record;
      record.id = r.pane;
      view = chat::new_chat_view_for_agent(r.connector, r.pane, r.can_type, r.streams, std::move(record), app,
                                           *exec->exec, r.window);
    } else {
      view = chat::new_chat_view(r.connector, r.pane, r.subagent, r.streams, app, *exec->exec);
    }
    // The view is moved to the heap and held by both the conversation and its draw function, so
    // the function stays valid even if it is copied and outlives the conversation.
    auto owner = std::make_shared<chat::ChatViewEntity>(std::move(*view));
    return graph::Conversation{owner, [owner](ui::AppWindow& w) { return chat::render_chat_view(*owner, w); }};
  };
}

void register_views(ui::App& app) {
  terminal::register_terminal(app);
  window_strip::register_window_strip(app);
  sidebar::register_sidebar(app);
  register_settings_items(app);
  docs::register_docs_item(app);
  // Hooks that are already set are kept, since a new SettingsHooks would wipe them. The next two
  // lines use the global without a null check and rely on this one.
  if (!app.try_global<SettingsHooks>()) app.set_global(SettingsHooks{});
  app.try_global<SettingsHooks>()->set_usage_guard = set_usage_guard;
  app.try_global<SettingsHooks>()->check_updates = workspace::check_updates_in_active_window;
  ci_board::register_ci_strip(app);
  vault_view::register_vault_item(app);
  ghosts::register_ghosts_item(app);
  whats_new::register_whats_new_item(app);
  metrics::register_metrics_item(app);
  graph::register_graph_item(app, graph_conversations());
  diff::register_diff_item(app);
  changes::register_changes_item(app);
  chat::register_chat_items(app);
  status::register_status_items(app);
  agent_chart::register_agent_chart(app);
  // The cards over the window, in the order they stand over each other.
  cards::register_start_cards(app);
  compose::register_composer(app);
  cards::register_cards(app);
}

}  // namespace varlith
