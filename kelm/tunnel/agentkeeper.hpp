#pragma once
// The agent's route child: which program the keeper runs for the chosen
// route (cloudflared, or this program as relay or tailscale client), and the
// first child, started afresh or taken over from a predecessor.

#include <atomic>
#include <memory>
#include <string>

#include "kelm/tunnel/tunnel.hpp"

namespace kelm::tunnel {

// A keeper for the share on *port, which is read when a child starts. self is
// this program's file (empty: only cloudflared can be run).
std::shared_ptr<Keeper> NewRouteKeeper(const std::string& home, const std::string& self,
                                       std::shared_ptr<std::atomic<int>> port);

// The first route child and the keeper's restart loop: with adoptPID > 0 the
// cloudflared of that pid (its address tunnelURL, or found in its log) is
// taken over; else with start a new child is started; else the loop starts
// one when asked.
void RunRouteKeeper(std::shared_ptr<Keeper> k, const std::string& home, int port, int adoptPID,
                    const std::string& tunnelURL, bool start);

}  // namespace kelm::tunnel
