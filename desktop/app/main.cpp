// varlith-terminal: the desktop application over the kelm agent.
#include <string>
#include <vector>

#include "desktop/app/settings/login_item.hpp"
#include "desktop/app/start.hpp"
#include "desktop/app/workspace/workspace_app.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // A login item command, once handled, ends the process here with its own exit code, so the
  // workspace is installed only for other arguments.
  if (auto code = varlith::run_login_item_command(args)) return *code;
  return varlith::run_program(args, varlith::workspace::install);
}
