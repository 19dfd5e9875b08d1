#pragma once
// The marks a restore leaves on the windows and panes it made, cleared once
// the windows have moved on: the resumed agents run, or the panes show new
// output.

#include <chrono>

#include "kelm/restore/tmux.hpp"

namespace kelm::restore {

// Clears the marks of the windows that settled; how many settled. Nothing
// changes when tmux cannot list the panes.
int Settle(const Ctx& ctx, const Tmux& tmux, std::chrono::system_clock::time_point now);

}  // namespace kelm::restore
