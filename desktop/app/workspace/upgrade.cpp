// The workspace's side of the kelm updates: this machine's agent, and
// closing the machine menu that asked (an event the sidebar takes).
#include "desktop/app/workspace/upgrade.hpp"

#include "desktop/app/workspace/flow_host.hpp"

namespace varlith::workspace {

upgrades::UpgradeFlow& UpgradePart::flow() { return w_.ws.upgrade; }

std::optional<std::string> UpgradePart::local_slug() const {
  if (auto* ready = std::get_if<LocalReady>(&w_.ws.machine.local_agent)) return ready->version.slug;
  return std::nullopt;
}

void UpgradePart::local_agent_updated(core::AgentRecord record, core::version::Version version) {
  if (auto* ready = std::get_if<LocalReady>(&w_.ws.machine.local_agent)) {
    ready->record = std::move(record);
    ready->version = std::move(version);
  }
}

void UpgradePart::close_machine_menu() { emit_event(w_.ws.model, w_.app(), events::MachineMenuDone{}); }

}  // namespace varlith::workspace
