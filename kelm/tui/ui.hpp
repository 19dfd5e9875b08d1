#pragma once
// kelm ui: a full-screen client of the background agent of this machine.

#include <string>
#include <vector>

#include "kelm/state/state.hpp"

namespace kelm::tui {

// Runs the UI against the running agent; args are the words after `ui`.
// Gives the exit code: 0 after a normal end, 1 after a failure.
int Run(const state::Agent& agent, const std::vector<std::string>& args);

}  // namespace kelm::tui
