#pragma once
// Updating kelm on a machine, as a window runs it: which version each
// reachable machine runs and the newest release, the card that asks first,
// the request to the machine's agent and the watch that follows it until it
// is done, failed or lost. Every outcome is one state per machine in the
// model (model::Upgrades), which the sidebar's update chip and menu show;
// the flow holds the watches' next polls.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app/features/upgrade/upgrade.hpp"
#include "desktop/app/model/model.hpp"
#include "desktop/app/workspace/api/flow_host.hpp"
#include "desktop/app/workspace/api/flow_step.hpp"
#include "desktop/core/agent.hpp"
#include "desktop/ui/core/app.hpp"
#include "desktop/ui/exec/executor.hpp"

namespace varlith::upgrades {

class UpgradeFlow;

// What the flow alone asks of the window it runs in (the rest is the
// window's shared host); every call is made inside the window's update.
class UpgradeHost {
 public:
  virtual ~UpgradeHost() = default;
  virtual UpgradeFlow& flow() = 0;
  // This machine's account slug while its agent is ready (empty when it
  // has none); none while it is not.
  virtual std::optional<std::string> local_slug() const = 0;
  // This machine's agent answered again after its update (a new port, a
  // new token): the window uses that record from here on.
  virtual void local_agent_updated(core::AgentRecord record, core::version::Version version) = 0;
  // The machine menu the update was chosen from closes.
  virtual void close_machine_menu() = 0;
};
using Host = workspace::api::FeatureHost<UpgradeHost>;

class UpgradeFlow {
 public:
  // Each reachable machine's version read again; the newest release at most
  // every 600 s.
  void check_machine_versions(Host& h);
  // One machine's version answer: kept, and redrawn only when the chip or
  // the menu could look different. A failed read keeps what was known.
  void store_machine_update_info(Host& h, const core::state::SavedTarget& machine,
                                 core::Result<core::version::Version> r);
  void store_latest_kelm_version(Host& h, core::Result<std::string> r);

  // The machine menu's update entry and the offer chip: the card, after the
  // releases are read; or a state at once when no update can be asked for.
  void start(Host& h, const core::state::SavedTarget& machine);
  void open_card(Host& h, std::string name, std::string target, std::vector<core::feeds::Release> releases,
                 const core::state::SavedTarget& machine);
  // The person's answer on the card: "go" (Update, Enter) sends the
  // request, "cancel" (Cancel, Escape) closes it, "toggle" folds the
  // release's changes in or out.
  void answer(Host& h, std::string_view answer, const std::string& value);
  void confirm(Host& h);
  void dismiss_card(Host& h);
  void toggle_changes(Host& h, const std::string& version);
  // A click on "Update failed" or "Cannot update".
  void dismiss_state(Host& h, const core::state::SavedTarget& machine);

  void apply_request_answer(Host& h, const core::state::SavedTarget& machine, std::string requested,
                            core::Result<core::answers::UpgradeStarted> answer);
  // Running "checking" since now, and a poll every second until an answer
  // ends it.
  void watch(Host& h, const core::state::SavedTarget& machine, std::string target);
  // One poll's answer; whether the watch goes on. `misses` counts the polls
  // in a row without an answer.
  bool apply_poll(Host& h, core::Result<core::answers::UpgradeStatus> r,
                  const core::state::SavedTarget& machine, UpgradeTime since, std::uint32_t& misses,
                  const std::string& target);
  void finish_watch(Host& h, const core::state::SavedTarget& machine, std::string version);

 private:
  struct Watch;
  void poll(Host& h, std::shared_ptr<Watch> w);
  void poll_later(Host& h, std::shared_ptr<Watch> w);

  // The next poll of each machine's latest watch.
  std::map<core::state::SavedTarget, ui::Timer> watches_;
};

}  // namespace varlith::upgrades
