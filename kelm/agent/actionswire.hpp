#pragma once
// The CI service as the background agent builds it: a fresh CI client, and
// over tmux (or psmux) the pane's folder and its orchestration members; over
// tmux alone, log windows too.

#include <memory>

#include "kelm/actions/service.hpp"
#include "kelm/agent/router.hpp"

namespace kelm::agent {

std::shared_ptr<actions::Service> wireActions(const ProxyOptions& po, const std::shared_ptr<mux::Multiplexer>& m);

}  // namespace kelm::agent
