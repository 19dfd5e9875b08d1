// The workspace's side of the restore prompt: what the start does once a
// card was answered.
#include "desktop/app/workspace/restore_prompt.hpp"

#include "desktop/app/workspace/flow_host.hpp"

namespace varlith::workspace {

restores::RestoreFlow& RestorePart::flow() { return w_.ws.restore; }

void RestorePart::set_local_message(std::string text, bool failed) {
  w_.ws.machine.local_agent = LocalMessage{std::move(text), failed};
}

void RestorePart::finish_startup(core::AgentRecord record, core::version::Version version,
                                 std::optional<std::string> session) {
  workspace::finish_startup(w_.ws, w_.cx, std::move(record), std::move(version), std::move(session));
}

}  // namespace varlith::workspace
