#pragma once
// The multiplexer views as the background agent builds them: from the
// router's options, with the psmux adapter as the launcher's runner on psmux.

#include "kelm/agent/router.hpp"
#include "kelm/views/views.hpp"

namespace kelm::agent {

// Mux, DefaultSession, Changed, Closed and PaneAgents of the router's options,
// and the launcher's runner.
views::ViewsOptions ViewsFrom(const ProxyOptions& po);

}  // namespace kelm::agent
