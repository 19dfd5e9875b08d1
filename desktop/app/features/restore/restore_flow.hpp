#pragma once
// The restore prompt: when a machine's kelm kept a snapshot of its tmux
// sessions from before it stopped, the window asks whether to put them back
// or start fresh, one card at a time. This machine's card holds the window's
// start until it is answered; other machines' cards wait in a queue. The
// flow holds the card and the queue; its host is the window it runs in.

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "desktop/app/model/cards.hpp"
#include "desktop/app/model/model.hpp"
#include "desktop/app/workspace/api/flow_host.hpp"
#include "desktop/app/workspace/api/flow_step.hpp"
#include "desktop/core/agent.hpp"
#include "desktop/core/connector.hpp"
#include "desktop/core/records/version.hpp"
#include "desktop/core/restore.hpp"
#include "desktop/core/state/tabs.hpp"
#include "desktop/ui/core/app.hpp"

namespace varlith::restores {

namespace model = workspace::model;
namespace prompt_status = model::prompt_status;
using model::PromptStatus;

inline constexpr std::string_view kRestorePromptTarget = "varlith_terminal::workspace::restore_prompt";
inline constexpr std::string_view kNewerSnapshotNotice = "A newer snapshot took the place of the one shown before.";

// This machine, with the agent's details held back while the card is open.
struct LocalPrompt {
  core::AgentRecord record;
  core::version::Version version;
};
struct RemotePrompt {
  core::state::RemoteTarget machine;
  std::string name;  // shown on the card
  core::Connector connector;
};
using PromptMachine = std::variant<LocalPrompt, RemotePrompt>;

struct RestorePrompt {
  core::PendingInfo pending;
  PromptMachine machine;
  std::optional<std::string> notice;
  PromptStatus status = prompt_status::Idle{};
};

// A machine's answer at start: the snapshot that waits there, if any.
using MachinePending = std::pair<core::state::SavedTarget, std::optional<core::PendingInfo>>;

// Set the first time this machine's agent is asked; never again in this process.
std::atomic<bool>& restore_asked();

// The card's agent: this machine's loopback at once, another machine's
// through its connector, reusing an opening the window holds.
core::Task<core::Result<core::ApiTarget>> restore_card_target(const PromptMachine& m);
// The card as the cards view draws it.
model::RestoreCard card_of(const RestorePrompt& p);

class RestoreFlow;

// What the flow alone asks of the window it runs in (the rest is the
// window's shared host); every call is made inside the window's update.
class RestoreHost {
 public:
  virtual ~RestoreHost() = default;
  virtual RestoreFlow& flow() = 0;
  // The line that stands for this machine's agent until it is ready;
  // failed shows "Start kelm" beside it.
  virtual void set_local_message(std::string text, bool failed = false) = 0;
  // This machine's start goes on with its agent, showing the session given.
  virtual void finish_startup(core::AgentRecord record, core::version::Version version,
                              std::optional<std::string> session) = 0;
};
using Host = workspace::api::FeatureHost<RestoreHost>;

class RestoreFlow {
 public:
  // The card shown and the other machines' cards waiting their turn,
  // oldest first.
  const std::optional<RestorePrompt>& card() const { return card_; }
  const std::vector<RestorePrompt>& queue() const { return queue_; }
  // Whether a card of the remote machine (same slug and name) is shown or queued.
  bool pending_for(const core::state::RemoteTarget& machine) const;

  // The answer of the check that finds or starts this machine's agent: an
  // error, the agent, or none when that check's task was lost.
  void on_local_agent_checked(Host& h, std::optional<core::Result<core::ProbeAnswer>> result);
  void apply_restore_check(Host& h, core::AgentRecord rec, core::version::Version version,
                           std::optional<core::Result<std::optional<core::PendingInfo>>> result);
  void hold(Host& h, RestorePrompt prompt);
  // The other machines' snapshots at start, in the machines' order: each
  // machine gets one card, and the walk ends at the first without one.
  void show(Host& h, std::vector<MachinePending> pairs);
  // The person's answer on the card: "restore" (Restore, Try again),
  // "decline" (Start fresh), "enter" (restores while the card asks).
  void answer(Host& h, std::string_view answer);
  // The answers of the two requests; none for a lost job.
  void apply_restore_outcome(Host& h, std::optional<core::Result<core::RestoreOutcome>> result);
  void apply_decline_outcome(Host& h, std::optional<core::Result<core::RestoreOutcome>> result);

 private:
  void begin_request(Host& h, bool restore);
  void replace_snapshot(Host& h, std::optional<core::PendingInfo> newer);
  // After a card was answered: this machine's start goes on (with a new
  // default session when none was put back); another machine's card gives
  // way to the next one queued.
  void continue_after(Host& h, PromptMachine machine, std::optional<std::string> session);
  void show_next(Host& h);
  void publish(Host& h) const;

  std::optional<RestorePrompt> card_;
  std::vector<RestorePrompt> queue_;
};

}  // namespace varlith::restores
