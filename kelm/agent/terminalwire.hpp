#pragma once
// The terminal sockets as the background agent builds them: attached to the
// router's ttyd and multiplexer, checking session names and reading the
// caller's address by the router's own rules.

#include "kelm/agent/router.hpp"
#include "kelm/terminal/terminal.hpp"

namespace kelm::agent {

// TtydPort, Mux, and the session check and caller address of a router with
// the options' DefaultSession, Mux and TrustForwarded.
terminal::TerminalOptions TerminalsFrom(const ProxyOptions& po);

}  // namespace kelm::agent
