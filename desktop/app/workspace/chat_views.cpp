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

// The chat slot of the view on the row, with the item the "chat" kind makes
// of it; without one the slot keeps a focus of its own.
std::shared_ptr<PaneItem> make_chat_slot(Workspace& ws, ui::AppWindow& window, std::uint32_t view,
                                         const SavedTarget& machine, const varlith::core::agents::AgentPane& row) {
  ui::App& app = window.app();
  auto slot = std::make_shared<PaneItem>(PaneItem{view, "chat", row.id, {}, nullptr});
  if (const api::ItemKind* kind = api::find_item_kind(app, "chat")) {
    api::ItemArgs args = machine_args(machine);
    args.window = &window;
    args.services = ws.services.get();
    args.scope = row.id;
    args.agent = row;
    slot->item = kind->make(app, args);
  } else {
    warn_unregistered_kind("chat");
  }
  slot->focus = slot->item ? slot->item->focus_handle() : app.focus_handle();
  return slot;
}

// A subagent's conversation over a view gets its item once.
void sync_sub_view(Workspace& ws, ui::AppWindow& window, TabView& v) {
  auto* sub = v.sub_view();
  if (!sub || sub->item) return;
  ui::App& app = window.app();
  const api::ItemKind* kind = api::find_item_kind(app, "subagent");
  if (!kind) return warn_unregistered_kind("subagent");
  api::ItemArgs args = machine_args(v.machine);
  args.window = &window;
  args.services = ws.services.get();
  args.scope = sub->key;
  sub->item = kind->make(app, args);
}

}  // namespace

void sync_chat_views(Workspace& ws, ui::AppWindow& window) {
  auto* t = ws.group.active_term();
  if (!t) return;
  std::vector<Change> changes;
  for (auto& v : t->views) {
    sync_sub_view(ws, window, v);
    const auto* agent = view_agent(v);
    bool shown = agent && ws.group.chat_panes.contains({v.machine, agent->id});
    if (!v.chat()) {
      if (shown) changes.push_back({v.id, *agent});
    } else if (!shown) {
      changes.push_back({v.id, std::nullopt});
    } else if (v.chat()->key != agent->id) {
      changes.push_back({v.id, *agent});
    }
  }
  for (auto& ch : changes) {
    std::shared_ptr<PaneItem> slot;
    TabView* v = nullptr;
    for (auto& x : t->views)
      if (x.id == ch.view) v = &x;
    if (!v) continue;
    if (ch.create) slot = make_chat_slot(ws, window, ch.view, v->machine, *ch.create);
    v->set_chat(std::move(slot));
    if (v->id != t->focused) continue;
    if (v->chat()) window.focus(v->chat()->focus);
    else if (v->view) window.focus(v->view->focus);
  }
}

bool close_chat_item(Workspace& ws, const api::Item* item, Cx& cx) {
  for (auto& tab : ws.group.tabs)
    if (auto* t = tab.term())
      for (auto& v : t->views)
        if (v.chat() && v.chat()->item.get() == item) {
          ws.group.chat_panes.erase({v.machine, v.chat()->key});
          if (ws.window) sync_chat_views(ws, *ws.window);
          cx.notify();
          return true;
        }
  return false;
}

}  // namespace varlith::workspace
