#pragma once
// The cards a window's flows put over it, as the cards view draws them: the
// restore prompt, the QR link and the rename card (the project and upgrade
// cards keep their own records), and the focus each card takes. The
// workspace's flows write them; the cards view reads them and sends the
// person's answers back through the services.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "desktop/core/agent.hpp"
#include "desktop/core/error.hpp"
#include "desktop/core/records/small.hpp"
#include "desktop/core/restore.hpp"
#include "desktop/ui/core/app.hpp"
#include "desktop/ui/core/window.hpp"

namespace kit {
class TextInput;
}

namespace varlith::workspace::model {

// ---- The restore card: sessions from before, on this machine or another.

namespace prompt_status {
struct Idle {};
struct Busy {};
struct Failed {
  std::string text;
};
}  // namespace prompt_status
using PromptStatus = std::variant<prompt_status::Idle, prompt_status::Busy, prompt_status::Failed>;

struct RestoreCard {
  varlith::core::PendingInfo pending;
  // The other machine's name; none for this machine.
  std::optional<std::string> remote_name;
  std::optional<std::string> notice;
  PromptStatus status = prompt_status::Idle{};
};

// ---- The QR link card: a phone opens a machine's shell from the code. For
// this machine it shows the join link its agent gives (the agent's token in
// it); for another machine of the account its control-plane page.

struct QrCard {
  std::string name;
  // The agent's own link ("Signed in on the phone?"); empty when none.
  std::string agent_link;
  // Shown instead of the code when there is no link.
  std::string message;
  // What the code carries.
  std::optional<std::string> link;
  // The link carries no key: the phone signs in with the account.
  bool signs_in = false;
};

// The tunnel read of this machine's agent, with the record the read used.
struct JoinAnswer {
  varlith::core::Result<varlith::core::answers::Tunnel> tunnel;
  varlith::core::AgentRecord record;
};

// ---- The rename card: a machine's name on the account, or a tmux window's.

struct RenameCard {
  bool machine = false;
  std::optional<std::string> error;
  bool saving = false;
  // The field the name is typed into.
  ui::Entity<kit::TextInput> input;
};

struct Cards {
  std::optional<RestoreCard> restore;
  std::optional<QrCard> qr;
  std::optional<RenameCard> rename;
  // What each card's keys go to while it is open.
  ui::FocusHandle restore_focus, project_focus, upgrade_focus;
};

// The focus a card takes, made the first time it is asked for.
inline ui::FocusHandle card_focus(ui::App& app, const ui::Entity<Cards>& cards, ui::FocusHandle Cards::*which) {
  ui::FocusHandle h = cards.read(app).*which;
  if (h.id != 0) return h;
  h = app.focus_handle();
  cards.update(app, [&](Cards& c, ui::Context<Cards>&) { c.*which = h; });
  return h;
}

}  // namespace varlith::workspace::model
