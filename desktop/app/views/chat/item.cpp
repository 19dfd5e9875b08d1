/*
 * Registers the two item kinds with the workspace and connects each item to a chat view. An
 * agent's item gets its view while it is made, with the levels known at that moment; a subagent's
 * item tries at each render until its machine's version allows one. Both take the version from the
 * window's model and the connector from the services. An item without a view still draws, as an
 * empty box.
 */
#include "desktop/app/views/chat/item.hpp"

#include <string>

#include "desktop/app/online/online.hpp"
#include "desktop/app/workspace/api/services.hpp"
#include "desktop/kit/theme.hpp"

namespace varlith::chat {

namespace {

namespace api = workspace::api;
using ui::px;

// The machine's kelm as the window last read it; none before it answered.
const core::version::Version* version_of(const api::Services& services, ui::App& app,
                                         const core::state::SavedTarget& machine) {
  // The result points into the model's map, so callers read it at once and do not keep it.
  const auto& versions = services.model().machines.read(app).machines;
  auto it = versions.find(machine);
  return it == versions.end() ? nullptr : &it->second;
}

ui::Executor* ui_executor(ui::App& app) {
  auto* exec = app.try_global<UiExecutor>();
  return exec ? exec->exec : nullptr;
}

// The conversation of the pane's agent; its "open the terminal" asks the
// host to give the pane back.
struct AgentChatItem final : api::Item {
  ui::FocusHandle focus;
  std::optional<ChatViewEntity> chat;
  ui::Subscription events;
  ui::FocusHandle focus_handle() const override { return focus; }
  ui::Element render(api::ItemContext& cx) override {
    if (chat) return render_chat_view(*chat, cx.window);
    return ui::div();
  }
};

api::ItemHandle make_agent_chat(ui::App& app, const api::ItemArgs& args) {
  if (!args.agent) return nullptr;
  auto item = std::make_shared<AgentChatItem>();
  ui::Executor* exec = ui_executor(app);
  // Without services or an executor the item has no view, but it still gets a focus handle of its
  // own.
  if (!args.services || !exec) {
    item->focus = app.focus_handle();
    return item;
  }
  api::Services* services = args.services;
  // Both stay off when the machine has not answered yet. They are handed over once, when the view
  // is made.
  bool can_type = false, streams = false;
  if (const auto* v = version_of(*services, app, args.machine)) {
    can_type = v->chat >= 2;
    streams = v->streamWs != 0;
  }
  auto entity = new_chat_view_for_agent(services->connector_for(args.machine), args.agent->id, can_type, streams,
                                        *args.agent, app, *exec, args.window);
  // Focusing the item thus focuses the message box. This has to come before the entity is moved
  // into the item.
  item->focus = entity.read(app).input.read(app).focus_handle();
  // The item owns the subscription, so a strong pointer in its callback would form a cycle and
  // keep the item alive.
  std::weak_ptr<AgentChatItem> weak = item;
  item->events = app.subscribe_raw(entity.id(), typeid(OpenTerminal), [services, weak](const void*, ui::App&) {
    if (auto self = weak.lock()) services->close_item(*self);
  });
  item->chat = std::move(entity);
  return item;
}

// A subagent's conversation ("{lead pane}/{subagent}"), read only; it is
// opened once the machine reads subagents' conversations, and its body
// stays empty until then.
struct SubagentChatItem final : api::Item {
  api::Services* services = nullptr;
  core::state::SavedTarget machine;
  std::string key;
  std::optional<ChatViewEntity> chat;
  // What it covers keeps the focus.
  ui::FocusHandle focus_handle() const override { return {}; }
  ui::Element render(api::ItemContext& cx) override {
    ui::App& app = cx.window.app();
    if (!chat) open(app);
    ui::Element body = ui::div().flex_col().grow().basis(px(0)).min_h(px(0)).bg(kit::theme(app).background);
    if (chat) body.child(render_chat_view(*chat, cx.window));
    return body;
  }
  void open(ui::App& app) {
    // Splits at the last slash, so a pane's key may contain slashes itself: "a/b/c" gives pane
    // "a/b" and subagent "c". A key without one never opens.
    auto slash = key.rfind('/');
    ui::Executor* exec = ui_executor(app);
    if (slash == std::string::npos || !services || !exec) return;
    const auto* v = version_of(*services, app, machine);
    if (!v || v->chatSubagents == 0) return;
    chat = new_chat_view(services->connector_for(machine), key.substr(0, slash), key.substr(slash + 1),
                         v->streamWs != 0, app, *exec);
  }
};

}  // namespace

void register_chat_items(ui::App& app) {
  api::register_item_kind(app, "chat", make_agent_chat);
  api::register_item_kind(app, "subagent", [](ui::App&, const api::ItemArgs& args) -> api::ItemHandle {
    auto item = std::make_shared<SubagentChatItem>();
    item->services = args.services;
    item->machine = args.machine;
    item->key = args.scope;
    return item;
  });
}

// A null handle gives none too, since dynamic_cast of a null pointer is null.
std::optional<ChatViewEntity> chat_view_of(const api::ItemHandle& item) {
  if (auto* c = dynamic_cast<AgentChatItem*>(item.get())) return c->chat;
  if (auto* s = dynamic_cast<SubagentChatItem*>(item.get())) return s->chat;
  return std::nullopt;
}

}  // namespace varlith::chat
