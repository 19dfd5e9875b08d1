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

// The chat view's one event: the pane shows its terminal again.
void on_open_terminal(ui::App& app, ui::AppWindow* window, std::uint32_t view, std::string pane) {
  auto ws = workspace_of(app, window);
  if (!ws) return;
  ws->update(app, [&](Workspace& w, Cx& cx) {
    auto* t = active_term(w);
    if (!t) return;
    for (auto& v : t->views)
      if (v.id == view) {
        w.chat_panes.erase({v.machine, pane});
        if (w.window) sync_chat_views(w, *w.window);
        cx.notify();
        return;
      }
  });
}

std::shared_ptr<ChatItem> make_chat_item(Workspace& ws, ui::AppWindow& window, std::uint32_t view, const SavedTarget& machine,
                                         const varlith::core::agents::AgentPane& row) {
  ui::App& app = window.app();
  bool can_type = false, streams = false;
  const auto& versions = ws.model.machines.read(app).machines;
  if (auto it = versions.find(machine); it != versions.end()) {
    can_type = it->second.chat >= 2;
    streams = it->second.streamWs != 0;
  }
  auto item = std::make_shared<ChatItem>(view, row.id, row.agent, ui::FocusHandle{});
  if (!ws.exec) {
    item->focus = app.focus_handle();
    return item;
  }
  auto entity = varlith::chat::new_chat_view_for_agent(connector_for(ws, machine), row.id, can_type, streams, row, app,
                                                        *ws.exec, &window);
  item->focus = entity.read(app).input.read(app).focus_handle();
  item->events = app.subscribe_raw(entity.id(), typeid(varlith::chat::OpenTerminal),
                                   [w = &window, view, pane = row.id](const void*, ui::App& a) {
                                     a.defer([w, view, pane](ui::App& a2) { on_open_terminal(a2, w, view, pane); });
                                   });
  item->chat = std::move(entity);
  return item;
}

// A subagent's conversation over a view gets its chat view once, where the
// machine reads subagents' conversations.
void sync_sub_view(Workspace& ws, ui::AppWindow& window, TabView& v) {
  auto* sub = v.sub_view();
  if (!sub || sub->chat || !ws.exec) return;
  auto slash = sub->key.rfind('/');
  if (slash == std::string::npos) return;
  ui::App& app = window.app();
  const auto& versions = ws.model.machines.read(app).machines;
  auto it = versions.find(v.machine);
  if (it == versions.end() || it->second.chatSubagents == 0) return;
  sub->chat = varlith::chat::new_chat_view(connector_for(ws, v.machine), sub->key.substr(0, slash), sub->key.substr(slash + 1),
                                           it->second.streamWs != 0, app, *ws.exec);
}

}  // namespace

void sync_chat_views(Workspace& ws, ui::AppWindow& window) {
  auto* t = active_term(ws);
  if (!t) return;
  std::vector<Change> changes;
  for (auto& v : t->views) {
    sync_sub_view(ws, window, v);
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
    TabView* v = nullptr;
    for (auto& x : t->views)
      if (x.id == ch.view) v = &x;
    if (!v) continue;
    if (ch.create) slot = make_chat_item(ws, window, ch.view, v->machine, *ch.create);
    v->set_chat(std::move(slot));
    if (v->id != t->focused) continue;
    if (v->chat()) window.focus(v->chat()->focus);
    else if (v->view) window.focus(v->view->focus);
  }
}

}  // namespace varlith::workspace
