#pragma once
// The window as the host of its account (the flow is
// desktop/app/features/account): the steps run inside the workspace's
// update; and renaming a machine on the account.

#include <optional>
#include <string>
#include <string_view>

#include "desktop/app/features/account/account.hpp"
#include "desktop/app/features/account/account_flow.hpp"
#include "desktop/app/workspace/workspace.hpp"
#include "desktop/core/records/machines.hpp"

namespace varlith::workspace {

// What needs no window (desktop/app/features/account).
using accounts::rename_machine_job;

class WindowHost;

// The window's part of the account's host.
class AccountPart final : public accounts::AccountHost {
 public:
  explicit AccountPart(WindowHost& w) : w_(w) {}
  accounts::AccountFlow& flow() override;
  void forget_remote_machines() override;

 private:
  WindowHost& w_;
};

// The QR card of another machine of the account: its control-plane page.
void show_machine_qr(Workspace& ws, const std::string& slug, const std::string& name, Cx& cx);

// The rename card on a machine of the account, and the rename's answer.
void rename_machine(Workspace& ws, std::string slug, std::string current, Cx& cx);
void apply_machine_rename(Workspace& ws, varlith::core::Result<varlith::core::machines::Machine> r, Cx& cx);

}  // namespace varlith::workspace
