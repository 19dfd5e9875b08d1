#pragma once
// Control-mode tmux clients left behind by a kelm that died: reparented to
// process 1, they keep a server that was told to exit from finishing, and
// every new tmux command then fails with "server exited unexpectedly".

#include <optional>
#include <string>
#include <vector>

#include "kelm/base/error.hpp"
#include "kelm/restore/tmux.hpp"

namespace kelm::restore {

// Whether the error says the old server did not finish exiting.
bool Stuck(const Error* err);
inline bool Stuck(const Error& err) { return Stuck(&err); }
// The parent of a process; -1 when it cannot be learnt.
int parentOf(int pid);
// Terminates the processes, killing those still there after 500 ms.
void stop(const std::vector<int>& pids);
// Ends the orphaned control clients of the watch engine on the server the
// runner reaches; how many were chosen.
int ReapOrphans(const Ctx& ctx, const Tmux& tmux);
// The default socket: TMUX_TMPDIR from env ("NAME=value" entries) or, with
// none, from ours.
std::string DefaultSocket(const std::optional<std::vector<std::string>>& env = std::nullopt);
// The socket a tmux client process talks to, from its command line and its
// environment.
std::string socketOf(int pid, const std::string& commandLine);
// Ends the orphaned control clients on the socket and waits up to 2 s for
// the socket to go; how many were chosen.
int Unstick(const Ctx& ctx, const std::string& socket);

namespace internal {
// The command line of a process, its words joined by spaces; "" when gone.
std::string commandLineOf(int pid);
// Whether a command line is one of the watch engine's control clients.
bool isWatchClient(const std::string& commandLine);
}  // namespace internal

}  // namespace kelm::restore
