#pragma once
// Notices at once when the tmux server ends without being told to (a crash
// takes every session and terminal with it) and makes the given session
// again, so its owner goes on serving; what ran in the old panes is for the
// restore to bring back.

#include <functional>
#include <memory>
#include <string>

#include "kelm/mux/tmux.hpp"

namespace kelm::mux {

// Runs for the life of the process: a `tmux wait-for` on a channel no one
// signals is a client of the server that ends the moment the server does,
// with no size and nothing attached. Does nothing for psmux. log gets the
// lines that say what happened.
void WatchServer(std::shared_ptr<const Tmux> tmux, std::string session, std::function<void(const std::string&)> log);

}  // namespace kelm::mux
