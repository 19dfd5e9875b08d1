// The workspace's side of the account: where its steps run and what it
// asks of the window; and renaming a machine on the account.
#include "desktop/app/workspace/account.hpp"

#include "desktop/app/shell/tips.hpp"
#include "desktop/app/workspace/frame.hpp"
#include "desktop/app/workspace/jobs.hpp"

namespace varlith::workspace {

namespace kc = varlith::core;

accounts::AccountFlow& AccountSteps::flow() { return ws_.account; }
ui::App& AccountSteps::app() { return cx_.app(); }
const model::Model& AccountSteps::model() const { return ws_.model; }
void AccountSteps::refresh_machines() { workspace::refresh_machines(ws_, cx_); }
void AccountSteps::sidebar_notice(std::string text) { frame_of(ws_).sidebar_notice = std::move(text); }
void AccountSteps::forget_remote_machines() { ws_.machine.remote_targets->clear(); }

void AccountSteps::ask(ui::PromptLevel level, std::string message, std::string detail,
                       std::vector<std::string> buttons, Answer then) {
  show_prompt(ws_, level, std::move(message), std::move(detail), std::move(buttons),
              [then = std::move(then)](Workspace& w, int answer, Cx& c) {
                AccountSteps h{w, c};
                then(h, answer);
              },
              cx_);
}

void AccountSteps::notify() { cx_.notify(); }

void AccountSteps::run(core::Task<Step> job, Step dropped) {
  run_flow_step<AccountSteps>(ws_, cx_, std::move(job), std::move(dropped));
}

void show_machine_qr(Workspace& ws, const std::string& slug, const std::string& name, Cx& cx) {
  AccountSteps h{ws, cx};
  ws.account.show_machine_qr(h, slug, name);
}

}  // namespace varlith::workspace
