#pragma once
// How restore (and those who borrow its typing routine) run tmux: the
// multiplexer's one runner, under the names restore's callers know.

#include "kelm/mux/runner.hpp"

namespace kelm::restore {

using Ctx = mux::Ctx;
using Tmux = mux::Runner;
using Exec = mux::Exec;
using mux::escapeArgs;
using mux::splitLiteral;

}  // namespace kelm::restore
