#pragma once
// Notices at once when the tmux server ends without being told to (a crash
// takes every session and terminal with it) and makes the agent's own
// session again, so the agent goes on serving; what ran in the old panes is
// for the restore to bring back.

#include <memory>
#include <string>

#include "kelm/mux/tmux.hpp"

namespace kelm::agent {

// Runs for the life of the process: a `tmux wait-for` on a channel no one
// signals is a client of the server that ends the moment the server does,
// with no size and nothing attached. Does nothing for psmux.
void WatchTmuxServer(std::shared_ptr<const mux::Tmux> tmux, std::string session);

}  // namespace kelm::agent
