// The workspace's side of the kelm updates: its clock and loops, this
// machine's agent, and closing the machine menu that asked (an event the
// sidebar takes).
#include "desktop/app/workspace/upgrade.hpp"

#include "desktop/app/workspace/jobs.hpp"
#include "desktop/app/workspace/workspace.hpp"

namespace varlith::workspace {

upgrades::UpgradeFlow& UpgradeSteps::flow() { return ws_.upgrade; }
ui::App& UpgradeSteps::app() { return cx_.app(); }
const model::Model& UpgradeSteps::model() const { return ws_.model; }

UpgradeTime UpgradeSteps::now() const {
  return ws_.exec ? ws_.exec->clock().now() : std::chrono::steady_clock::now();
}

core::Connector UpgradeSteps::connector_for(const SavedTarget& machine) const {
  return ws_.machine.connector_for(machine);
}

std::string UpgradeSteps::this_machine_name() const { return workspace::this_machine_name(ws_); }

std::optional<std::string> UpgradeSteps::local_slug() const {
  if (auto* ready = std::get_if<LocalReady>(&ws_.machine.local_agent)) return ready->version.slug;
  return std::nullopt;
}

void UpgradeSteps::local_agent_updated(core::AgentRecord record, core::version::Version version) {
  if (auto* ready = std::get_if<LocalReady>(&ws_.machine.local_agent)) {
    ready->record = std::move(record);
    ready->version = std::move(version);
  }
}

void UpgradeSteps::close_machine_menu() { emit_event(ws_.model, cx_.app(), events::MachineMenuDone{}); }

void UpgradeSteps::focus_card(ui::FocusHandle h) {
  if (ws_.window) ws_.window->focus(h);
}

void UpgradeSteps::focus_window() {
  if (ws_.window) ws_.window->focus(ws_.focus_handle);
}

void UpgradeSteps::notify() { cx_.notify(); }

void UpgradeSteps::run(core::Task<Step> job, Step dropped) {
  run_flow_step<UpgradeSteps>(ws_, cx_, std::move(job), std::move(dropped));
}

ui::Timer UpgradeSteps::after(std::chrono::milliseconds delay, Step step) {
  return flow_step_after<UpgradeSteps>(ws_, cx_, delay, std::move(step));
}

}  // namespace varlith::workspace
