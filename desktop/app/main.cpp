// varlith-terminal: the desktop application over the kelm agent.
#include <string>
#include <vector>

#include "desktop/app/start.hpp"
#include "desktop/app/workspace/workspace_app.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return varlith::run_program(args, varlith::workspace::install);
}
