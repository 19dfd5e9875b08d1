// The composer the workspace hosts: what its events do to the terminal it
// belongs to, and its card over the window's backdrop.
#include "desktop/app/views/cards/cards.hpp"
#include "desktop/app/workspace/frame.hpp"
#include "desktop/app/workspace/workspace.hpp"

namespace varlith::workspace {

void on_compose_event(Workspace& ws, const compose::ComposeEvent& e, Cx& cx) {
  if (!ws.composer) return;
  const std::uint32_t target = ws.composer->target;
  if (auto* send = std::get_if<compose::compose_event::Send>(&e)) {
    std::shared_ptr<TerminalItem> terminal;
    for (auto& tab : ws.tabs)
      if (auto* t = tab.term())
        for (auto& v : t->views)
          if (!terminal && v.id == target && v.view) terminal = v.view;
    if (terminal && !send->text.empty()) {
      // One write, so nothing else typed meanwhile lands inside the message.
      if (auto& in = terminal_input()) in(*terminal, send->text);
      if (send->submit) enter_after_composed(ws, target, cx);
    }
  }
  // Dropped at the end of this update, which also ends its subscription.
  auto old = std::move(ws.composer);
  ws.composer.reset();
  if (auto* t = active_term(ws))
    for (auto& v : t->views)
      if (v.id == target) {
        if (ws.window && (v.sub || v.chat_slot || v.view)) ws.window->focus(v.leaf_focus());
        break;
      }
  cx.notify();
}

std::optional<ui::Element> render_composer(Workspace& ws, ui::AppWindow& window) {
  if (!ws.composer) return std::nullopt;
  ui::WeakEntity<compose::ComposeView> weak = ws.composer->view.downgrade();
  return cards::card_layer("compose-backdrop", compose::render_compose(ws.composer->view, window),
                           [weak](const ui::MouseEvent& e, ui::EventContext& ecx) {
                             if (e.button != ui::MouseButton::left) return;
                             weak.update(ecx.app, [](compose::ComposeView& v, compose::Cx& cx) {
                               compose::store_and_close(v, cx);
                             });
                           });
}

}  // namespace varlith::workspace
