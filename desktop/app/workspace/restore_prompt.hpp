#pragma once
// The restore prompt: when a machine's kelm kept a snapshot of its tmux
// sessions from before it stopped, the window asks whether to put them back
// or start fresh, one card at a time. This machine's card holds the window's
// start until it is answered; other machines' cards wait in a queue.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "desktop/app/features/restore/restore.hpp"
#include "desktop/app/model/cards.hpp"
#include "desktop/core/agent.hpp"
#include "desktop/core/connector.hpp"
#include "desktop/core/records/version.hpp"
#include "desktop/core/restore.hpp"
#include "desktop/core/state/tabs.hpp"
#include "desktop/ui/core/app.hpp"

namespace varlith::workspace {

class Workspace;
using Cx = ui::Context<Workspace>;

inline constexpr std::string_view kRestorePromptTarget = "varlith_terminal::workspace::restore_prompt";

namespace prompt_status = model::prompt_status;
using model::PromptStatus;

// This machine, with the agent's details held back while the card is open.
struct LocalPrompt {
  varlith::core::AgentRecord record;
  varlith::core::version::Version version;
};
struct RemotePrompt {
  core::state::RemoteTarget machine;
  std::string name;  // shown on the card
  varlith::core::Connector connector;
};
using PromptMachine = std::variant<LocalPrompt, RemotePrompt>;

struct RestorePrompt {
  varlith::core::PendingInfo pending;
  PromptMachine machine;
  std::optional<std::string> notice;
  PromptStatus status = prompt_status::Idle{};
};

// A machine's answer at start: the snapshot that waits there, if any.
using MachinePending = std::pair<core::state::SavedTarget, std::optional<varlith::core::PendingInfo>>;

// Set the first time this machine's agent is asked; never again in this process.
std::atomic<bool>& restore_asked();

inline constexpr std::string_view kNewerSnapshotNotice = "A newer snapshot took the place of the one shown before.";

// Whether a card of the remote machine (same slug and name) is shown or queued.
bool restore_card_pending_for(const std::optional<RestorePrompt>& card, const std::vector<RestorePrompt>& queue,
                              const core::state::RemoteTarget& machine);
// The card's agent: this machine's loopback at once, another machine's
// through its connector, reusing an opening the window holds.
varlith::core::Task<varlith::core::Result<varlith::core::ApiTarget>> restore_card_target(const PromptMachine& m);

// The answer of the check that finds or starts this machine's agent: an
// error, the agent, or none when that check's task was lost.
void on_local_agent_checked(Workspace& ws, Cx& cx,
                            std::optional<varlith::core::Result<varlith::core::ProbeAnswer>> result);
void apply_restore_check(Workspace& ws, Cx& cx, varlith::core::AgentRecord rec, varlith::core::version::Version version,
                         std::optional<varlith::core::Result<std::optional<varlith::core::PendingInfo>>> result);

void hold_for_restore(Workspace& ws, RestorePrompt prompt, Cx& cx);
void show_restore_prompt(Workspace& ws, std::vector<MachinePending> pairs, Cx& cx);
// Restore and Try again; Start fresh.
void restore_sessions(Workspace& ws, Cx& cx);
void decline_restore(Workspace& ws, Cx& cx);
// The answers of the two requests; none for a lost job.
void apply_restore_outcome(Workspace& ws, Cx& cx,
                           std::optional<varlith::core::Result<varlith::core::RestoreOutcome>> result);
void apply_decline_outcome(Workspace& ws, Cx& cx,
                           std::optional<varlith::core::Result<varlith::core::RestoreOutcome>> result);
void replace_restore_snapshot(Workspace& ws, std::optional<varlith::core::PendingInfo> newer, Cx& cx);
// After a card was answered: this machine's start goes on (with a new
// default session when none was put back); another machine's card gives
// way to the next one queued.
void continue_after_restore(Workspace& ws, PromptMachine machine, std::optional<std::string> session, Cx& cx);

// ---- jobs (desktop/app/features/restore)

using restores::decline_job;
using restores::fresh_session_job;
using restores::restore_check_job;
using restores::restore_job;

// ---- the card as the cards view draws it

model::RestoreCard card_of(const RestorePrompt& p);

}  // namespace varlith::workspace
