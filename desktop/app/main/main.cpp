// varlith-terminal: the desktop application over the kelm agent.
#include <string>
#include <vector>

#include "desktop/app/main/views.hpp"
#include "desktop/app/online/online.hpp"
#include "desktop/app/views/settings/login_item.hpp"
#include "desktop/app/shell/start.hpp"
#include "desktop/app/workspace/workspace_app.hpp"

// Lets run_login_item_command look at the arguments first and exits with its code if it returns
// one; otherwise run_program starts the application with a callback that installs timers, views,
// the workspace and the account sync hook.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (auto code = varlith::run_login_item_command(args)) return *code;
  return varlith::run_program(args, [](ui::App& app, ui::Executor& exec) {
    ui::install_timers(app, exec);
    varlith::register_views(app);
    varlith::workspace::install(app, exec);
    app.set_global(varlith::AccountSyncHook{varlith::install_account_sync});
  });
}
