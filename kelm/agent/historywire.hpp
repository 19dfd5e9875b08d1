#pragma once
// The history service as the background agent builds it: a lister over the
// agents' own folders, and, when the multiplexer is tmux or psmux, resuming
// into a new window through the agent's own runner.

#include <functional>
#include <memory>

#include "kelm/history/service.hpp"
#include "kelm/mux/mux.hpp"

namespace kelm::agent {

// changed, when set, is called after a window was made.
std::shared_ptr<history::Service> wireHistory(const std::shared_ptr<mux::Multiplexer>& m, std::function<void()> changed);

}  // namespace kelm::agent
