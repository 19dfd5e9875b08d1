// The cards' records as the workspace publishes them, and the answers that
// come back from them.
#include "desktop/app/workspace/flow_host.hpp"
#include "desktop/app/workspace/join_card.hpp"

#include "desktop/app/workspace/frame.hpp"
#include "desktop/app/workspace/project.hpp"
#include "desktop/app/workspace/rename.hpp"
#include "desktop/app/workspace/restore_prompt.hpp"
#include "desktop/app/workspace/upgrade.hpp"
#include "desktop/app/workspace/workspace.hpp"

namespace varlith::workspace {

// Connects each card's answers to the flow that asked, by registering one handler per card name on
// the modal layer. A handler wraps the workspace and context it is called with in a `Hosted` host
// for that one call, then hands the answer to its flow. Only "upgrade" and "project" pass on the
// value that comes with the answer; the others ignore it.
void route_card_answers(ModalLayer& layer) {
  layer.route("restore", [](Workspace& ws, Cx& cx, std::string_view answer, const std::string&) {
    Hosted<restores::RestoreHost> h{ws, cx};
    ws.restore.answer(h, answer);
  });
  layer.route("upgrade", [](Workspace& ws, Cx& cx, std::string_view answer, const std::string& value) {
    Hosted<upgrades::UpgradeHost> h{ws, cx};
    ws.upgrade.answer(h, answer, value);
  });
  layer.route("qr", [](Workspace& ws, Cx& cx, std::string_view answer, const std::string&) {
    // Redraws only when the answer was taken; the other handlers leave any notify to their flows.
    if (accounts::answer_qr_card(cx.app(), ws.model, answer)) cx.notify();
  });
  layer.route("project", [](Workspace& ws, Cx& cx, std::string_view answer, const std::string& value) {
    Hosted<projects::ProjectHost> h{ws, cx};
    ws.project.answer(h, answer, value);
  });
  layer.route("rename", [](Workspace& ws, Cx& cx, std::string_view answer, const std::string&) {
    Hosted<renames::RenameHost> h{ws, cx};
    frame_of(ws).rename.answer(h, answer);
  });
}

}  // namespace varlith::workspace
