#pragma once
// The hooks and upgrade paths and the release notes as the background agent
// builds them: the facts that decide whether this kelm may upgrade itself,
// the newest published version, and the agent's hook state cache.

#include <memory>

#include "kelm/agent/router.hpp"
#include "kelm/hooks/cache.hpp"

namespace kelm::agent {

// Fills Admin of po and adds what's new to its services; tunnel says whether the share has a route
// to the outside.
void WireAdmin(ProxyOptions& po, bool tunnel, std::shared_ptr<hooks::HookCache> cache);

}  // namespace kelm::agent
