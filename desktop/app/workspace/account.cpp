// The workspace's side of the account: what the account alone asks of the
// window, and the QR card of another machine.
#include "desktop/app/workspace/account.hpp"

#include "desktop/app/shell/tips.hpp"
#include "desktop/app/workspace/flow_host.hpp"

namespace varlith::workspace {

namespace kc = varlith::core;

accounts::AccountFlow& AccountPart::flow() { return w_.ws.account; }
void AccountPart::forget_remote_machines() { w_.ws.machine.remote_targets->clear(); }

void show_machine_qr(Workspace& ws, const std::string& slug, const std::string& name, Cx& cx) {
  Hosted<accounts::AccountHost> h{ws, cx};
  ws.account.show_machine_qr(h, slug, name);
}

}  // namespace varlith::workspace
