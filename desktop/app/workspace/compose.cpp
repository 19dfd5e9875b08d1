// The composer the workspace hosts: what it sent typed into the terminal
// it belongs to, which takes the focus back.
#include "desktop/app/workspace/frame.hpp"
#include "desktop/app/workspace/workspace.hpp"

namespace varlith::workspace {

void on_compose_outcome(Workspace& ws, const api::ComposeOutcome& outcome, Cx& cx) {
  const std::uint32_t target = outcome.view;
  if (outcome.text) {
    std::shared_ptr<TerminalItem> terminal;
    for (auto& tab : ws.group.tabs)
      if (auto* t = tab.term())
        for (auto& v : t->views)
          if (!terminal && v.id == target && v.view) terminal = v.view;
    if (terminal && !outcome.text->empty()) {
      // One write, so nothing else typed meanwhile lands inside the message.
      if (auto& in = terminal_input()) in(*terminal, *outcome.text);
      if (outcome.submit) enter_after_composed(ws, target, cx);
    }
  }
  if (auto* t = ws.group.active_term())
    for (auto& v : t->views)
      if (v.id == target) {
        if (ws.window && (v.sub || v.chat_slot || v.view)) ws.window->focus(v.leaf_focus());
        break;
      }
  cx.notify();
}

}  // namespace varlith::workspace
