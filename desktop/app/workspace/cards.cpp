// The cards' records as the workspace publishes them, and the answers that
// come back from them.
#include "desktop/app/workspace/join_card.hpp"

#include "desktop/app/workspace/frame.hpp"
#include "desktop/app/workspace/project.hpp"
#include "desktop/app/workspace/restore_prompt.hpp"
#include "desktop/app/workspace/upgrade.hpp"
#include "desktop/app/workspace/workspace.hpp"

namespace varlith::workspace {

void fill_qr_card(Workspace& ws, JoinAnswer a, Cx& cx) { set_qr_card(ws, qr_card_of(this_machine_name(ws), a), cx); }

void set_qr_card(Workspace& ws, std::optional<QrCard> card, Cx& cx) {
  write_model(cx.app(), ws.model.cards, [&](model::Cards& c) {
    c.qr = std::move(card);
    return true;
  });
  cx.notify();
}

model::RestoreCard card_of(const RestorePrompt& p) {
  std::optional<std::string> remote;
  if (auto* r = std::get_if<RemotePrompt>(&p.machine)) remote = r->name;
  return model::RestoreCard{p.pending, std::move(remote), p.notice, p.status};
}

void publish_cards(Workspace& ws, Cx& cx) {
  std::optional<model::RestoreCard> restore;
  if (ws.restore_card) restore = card_of(*ws.restore_card);
  std::optional<model::RenameCard> rename;
  if (const auto& r = frame_of(ws).rename_card; r && r->input)
    rename = model::RenameCard{std::holds_alternative<MachineTarget>(r->target), r->error, r->saving, *r->input};
  write_model(cx.app(), ws.model.cards, [&](model::Cards& c) {
    c.restore = std::move(restore);
    c.rename = std::move(rename);
    return true;
  });
}

ui::FocusHandle card_focus(Workspace& ws, ui::FocusHandle model::Cards::*which, Cx& cx) {
  ui::FocusHandle h = ws.model.cards.read(cx.app()).*which;
  if (h.id != 0) return h;
  h = cx.app().focus_handle();
  write_model(cx.app(), ws.model.cards, [&](model::Cards& c) {
    c.*which = h;
    return false;
  });
  return h;
}

void answer_card(Workspace& ws, std::string_view card, std::string_view answer, const std::string& value, Cx& cx) {
  if (card == "restore") {
    if (answer == "restore") restore_sessions(ws, cx);
    else if (answer == "decline") decline_restore(ws, cx);
    // Enter restores only while the card asks.
    else if (answer == "enter" && ws.restore_card && std::holds_alternative<prompt_status::Idle>(ws.restore_card->status))
      restore_sessions(ws, cx);
  } else if (card == "qr") {
    if (answer == "close") set_qr_card(ws, std::nullopt, cx);
  } else if (card == "project") {
    if (answer == "click") project_card_click(ws, value, cx);
    else project_card_key(ws, answer == "enter", cx);
  } else if (card == "rename") {
    if (answer == "cancel") {
      // Closed: what was typed is dropped with the card.
      PublishCards publish{ws, cx};
      frame_of(ws).rename_card.reset();
      cx.notify();
    } else if (answer == "save") {
      save_typed_rename(ws, false, cx);
    } else if (answer == "use_hostname") {
      save_typed_rename(ws, true, cx);
    }
  } else if (card == "upgrade") {
    if (answer == "go") confirm_machine_upgrade(ws, cx);
    else if (answer == "cancel") dismiss_upgrade_card(ws, cx);
    else if (answer == "toggle") toggle_upgrade_changes(ws, value, cx);
  }
}

}  // namespace varlith::workspace
