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
using accounts::clean_machine_name;
using accounts::machine_page_link;
using accounts::machine_slug_segment;
using accounts::rename_machine_job;

// The workspace as the account's host, for one update.
class AccountSteps final : public accounts::AccountHost {
 public:
  AccountSteps(Workspace& ws, Cx& cx) : ws_(ws), cx_(cx) {}
  accounts::AccountFlow& flow() override;
  ui::App& app() override;
  const model::Model& model() const override;
  void refresh_machines() override;
  void sidebar_notice(std::string text) override;
  void forget_remote_machines() override;
  void ask(ui::PromptLevel level, std::string message, std::string detail, std::vector<std::string> buttons,
           Answer then) override;
  void notify() override;
  void run(core::Task<Step> job, Step dropped) override;

 private:
  Workspace& ws_;
  Cx& cx_;
};

// The QR card of another machine of the account: its control-plane page.
void show_machine_qr(Workspace& ws, const std::string& slug, const std::string& name, Cx& cx);

// The rename card on a machine of the account, and the rename's answer.
void rename_machine(Workspace& ws, std::string slug, std::string current, Cx& cx);
void apply_machine_rename(Workspace& ws, varlith::core::Result<varlith::core::machines::Machine> r, Cx& cx);

}  // namespace varlith::workspace
