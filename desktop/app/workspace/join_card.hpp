#pragma once
// The QR link card: a phone opens a machine's shell from the code. For this
// machine it shows the join link its agent gives (the agent's token in it);
// for another machine of the account its control-plane page.

#include <optional>
#include <string>

#include "desktop/app/shell/icons.hpp"
#include "desktop/app/shell/palette.hpp"
#include "desktop/core/agent.hpp"
#include "desktop/core/error.hpp"
#include "desktop/core/records/small.hpp"
#include "desktop/ui/core/app.hpp"

namespace varlith::workspace {

class Workspace;
using Cx = ui::Context<Workspace>;

struct QrCard {
  std::string name;
  // The agent's own link ("Signed in on the phone?"); empty when none.
  std::string agent_link;
  // Shown instead of the code when there is no link.
  std::string message;
  std::optional<std::string> link;
  QrCells code;
  // The link carries no key: the phone signs in with the account.
  bool signs_in = false;
  bool machine_link_shown = false;
};

// The tunnel read of this machine's agent, with the record the read used.
struct JoinAnswer {
  varlith::core::Result<varlith::core::answers::Tunnel> tunnel;
  varlith::core::AgentRecord record;
};
// The card's content, made whole from the answer.
QrCard qr_card_of(std::string name, const JoinAnswer& a);
// Replaces the card and redraws.
void fill_qr_card(Workspace& ws, JoinAnswer a, Cx& cx);
// The card over the window while one is open; none otherwise.
std::optional<ui::Element> render_qr_card(Workspace& ws, ui::WeakEntity<Workspace> weak, ui::AppWindow& window);

// What the window's cards share: the dark layer over the whole window that
// takes every press (and hands it to `press`), the card's box, which keeps
// its presses from the layer, and the small text buttons.
ui::Element card_layer(std::string id, ui::Element card, ui::MouseListener press);
ui::Element card_box(std::string id, float width, const Palette& p);
ui::Element card_chip(std::string id, std::string label, Hsla text, Hsla border);

}  // namespace varlith::workspace
