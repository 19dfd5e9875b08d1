// The chat slots of the active tab's views, kept in line with the agents
// the window shows as chat.
#include "desktop/app/workspace/panes.hpp"

namespace varlith::workspace {

namespace {

// The agent a view follows, else the one it was opened on, else its first.
const varlith::core::agents::AgentPane* view_agent(const TabView& v) {
  if (v.agents.empty()) return nullptr;
  for (auto* want : {&v.agent_pane, &v.active_pane})
    if (*want)
      for (auto& a : v.agents)
        if (a.id == **want) return &a;
  return &v.agents[0];
}

struct Change {
  std::uint32_t view = 0;
  std::optional<varlith::core::agents::AgentPane> create;  // none: a drop
};

}  // namespace

void sync_chat_views(Workspace& ws, ui::AppWindow& window) {
  auto* t = active_term(ws);
  if (!t) return;
  std::vector<Change> changes;
  for (auto& v : t->views) {
    const auto* agent = view_agent(v);
    bool shown = agent && ws.chat_panes.contains({v.machine, agent->id});
    if (!v.chat()) {
      if (shown) changes.push_back({v.id, *agent});
    } else if (!shown) {
      changes.push_back({v.id, std::nullopt});
    } else if (v.chat()->key != agent->id) {
      changes.push_back({v.id, *agent});
    }
  }
  for (auto& ch : changes) {
    std::shared_ptr<ChatItem> slot;
    if (ch.create) slot = std::make_shared<ChatItem>(ch.view, ch.create->id, ch.create->agent, window.app().focus_handle());
    TabView* v = nullptr;
    for (auto& x : t->views)
      if (x.id == ch.view) v = &x;
    if (!v) continue;
    v->set_chat(std::move(slot));
    if (v->id != t->focused) continue;
    if (v->chat()) window.focus(v->chat()->focus);
    else if (v->view) window.focus(v->view->focus);
  }
}

}  // namespace varlith::workspace
