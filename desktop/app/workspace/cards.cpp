// The frame's cards: the workspace's records handed to the cards view, and
// the actions that answer them.
#include "desktop/app/workspace/join_card.hpp"

#include "desktop/app/workspace/frame.hpp"
#include "desktop/app/workspace/restore_prompt.hpp"
#include "desktop/app/workspace/workspace.hpp"

namespace varlith::workspace {

void fill_qr_card(Workspace& ws, JoinAnswer a, Cx& cx) {
  ws.qr_card = qr_card_of(this_machine_name(ws), a);
  cx.notify();
}

std::optional<ui::Element> render_qr_card(Workspace& ws, ui::WeakEntity<Workspace> weak, ui::AppWindow& window) {
  if (!ws.qr_card) return std::nullopt;
  return cards::render_qr_card(*ws.qr_card, palette(window.app()), [weak](ui::EventContext& ecx) {
    weak.update(ecx.app, [](Workspace& w, Cx& cx) {
      w.qr_card.reset();
      cx.notify();
    });
  });
}

std::optional<ui::Element> render_rename_card(Workspace& ws, ui::WeakEntity<Workspace> weak, ui::AppWindow& window) {
  const auto& card = frame_of(ws).rename_card;
  if (!card || !card->input) return std::nullopt;
  auto on = [weak](void (*act)(Workspace&, Cx&)) {
    return [weak, act](ui::EventContext& ecx) { weak.update(ecx.app, [&](Workspace& w, Cx& cx) { act(w, cx); }); };
  };
  cards::RenameCardView view{std::holds_alternative<MachineTarget>(card->target), card->error, card->saving};
  return cards::render_rename_card(
      view, *card->input, window, palette(window.app()),
      {on([](Workspace& w, Cx& cx) {
         // Closed: what was typed is dropped with the card.
         frame_of(w).rename_card.reset();
         cx.notify();
       }),
       on([](Workspace& w, Cx& cx) { save_typed_rename(w, false, cx); }),
       on([](Workspace& w, Cx& cx) { save_typed_rename(w, true, cx); })});
}

cards::RestoreCardText restore_card_text(const RestorePrompt& p) { return cards::restore_card_text(card_of(p)); }

cards::RestoreCard card_of(const RestorePrompt& p) {
  std::optional<std::string> remote;
  if (auto* r = std::get_if<RemotePrompt>(&p.machine)) remote = r->name;
  return cards::RestoreCard{p.pending, std::move(remote), p.notice, p.status};
}

std::optional<ui::Element> render_restore_card(Workspace& ws, ui::WeakEntity<Workspace> weak, ui::AppWindow& window) {
  if (!ws.restore_card) return std::nullopt;
  auto on = [weak](void (*act)(Workspace&, Cx&), bool idle_only) {
    return [weak, act, idle_only](ui::EventContext& ecx) {
      weak.update(ecx.app, [&](Workspace& w, Cx& cx) {
        if (idle_only && !(w.restore_card && std::holds_alternative<prompt_status::Idle>(w.restore_card->status))) return;
        act(w, cx);
      });
    };
  };
  return cards::render_restore_card(card_of(*ws.restore_card), palette(window.app()),
                                    {on(restore_sessions, false), on(decline_restore, false),
                                     on(restore_sessions, true), ws.restore_focus});
}

}  // namespace varlith::workspace
