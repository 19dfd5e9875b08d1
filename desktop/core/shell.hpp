#pragma once
// Local shell sessions: a shell of this machine on a pty of ours, with no
// kelm and no multiplexer, behind the same record and input as a remote
// session. After the shell ends or fails to start the task waits for the
// view to start it again or close it.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/core/session.hpp"
#include "desktop/term/pty.hpp"

namespace varlith::core {

struct LocalShellRequest {
  // None: the user's login shell.
  std::optional<std::vector<std::string>> program;
  std::optional<std::string> working_directory;
  std::vector<std::pair<std::string, std::string>> env;
};

// What every local shell is given on top of the desktop's environment.
std::vector<std::pair<std::string, std::string>> local_shell_environment();

Task<void> run_local_shell_session(LocalShellRequest request, std::shared_ptr<SessionShared> shared,
                                   InputReceiver input);

struct LocalShellOptions {
  std::optional<std::string> working_directory;
  std::vector<std::pair<std::string, std::string>> env = local_shell_environment();
  std::optional<std::vector<std::string>> program;
  GridSize size{100, 30, 8, 16};
  std::size_t scrollback = 2000;
  term::CursorShape cursor = term::CursorShape::Block;
};
TerminalSession start_local_shell_session(LocalShellOptions options, std::function<void()> wake);

}  // namespace varlith::core
