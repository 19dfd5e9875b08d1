// The workspace's side of the restore prompt: where its steps run, and
// what the start does once a card was answered.
#include "desktop/app/workspace/restore_prompt.hpp"

#include "desktop/app/workspace/jobs.hpp"
#include "desktop/app/workspace/workspace.hpp"

namespace varlith::workspace {

restores::RestoreFlow& RestoreSteps::flow() { return ws_.restore; }
ui::App& RestoreSteps::app() { return cx_.app(); }
const model::Model& RestoreSteps::model() const { return ws_.model; }

void RestoreSteps::set_local_message(std::string text, bool failed) {
  ws_.machine.local_agent = LocalMessage{std::move(text), failed};
}

void RestoreSteps::finish_startup(core::AgentRecord record, core::version::Version version,
                                  std::optional<std::string> session) {
  workspace::finish_startup(ws_, cx_, std::move(record), std::move(version), std::move(session));
}

core::Connector RestoreSteps::connector_for(const SavedTarget& machine) const {
  return ws_.machine.connector_for(machine);
}

void RestoreSteps::focus(ui::FocusHandle h) {
  if (ws_.window) ws_.window->focus(h);
}

void RestoreSteps::notify() { cx_.notify(); }

void RestoreSteps::run(core::Task<Step> job, Step dropped) {
  run_flow_step<RestoreSteps>(ws_, cx_, std::move(job), std::move(dropped));
}

}  // namespace varlith::workspace
