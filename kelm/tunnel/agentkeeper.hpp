#pragma once
// The agent's route child: which program the keeper runs for the chosen
// route (cloudflared, or this program as relay or tailscale client), and the
// first child, started afresh or taken over from a predecessor.

#include <atomic>
#include <memory>
#include <optional>
#include <utility>
#include <string>

#include "kelm/tunnel/tunnel.hpp"

namespace kelm::tunnel {

// Where route children reach the agent: a loopback listener of its own,
// told only to them, so that the visitor address a route reports is never
// confused with a header any local program may write.
struct RouteOrigin {
  std::atomic<int> port{0};
  // The child is cloudflared, whose edge writes the visitor's address into
  // "cf-connecting-ip" itself; a relay or tailscale child reports none.
  std::atomic<bool> edge{false};
};

// A keeper for the share on *port (its log's name), whose children are
// pointed at origin; both are read when a child starts. self is this
// program's file (empty: only cloudflared can be run).
std::shared_ptr<Keeper> NewRouteKeeper(const std::string& home, const std::string& self,
                                       std::shared_ptr<std::atomic<int>> port, std::shared_ptr<RouteOrigin> origin);

// Where a running route child sends its visitors.
struct ChildPointing {
  int port = 0;
  bool edge = false;  // cloudflared, not one of kelm's own route programs
};
// The origin port a running route child was pointed at, from its argument
// list, and whether it is cloudflared; none when it cannot be told.
std::optional<ChildPointing> ChildOrigin(int pid);

// The first route child and the keeper's restart loop: with adoptPID > 0 the
// cloudflared of that pid (its address tunnelURL, or found in its log) is
// taken over; else with start a new child is started; else the loop starts
// one when asked.
void RunRouteKeeper(std::shared_ptr<Keeper> k, const std::string& home, int port, int adoptPID,
                    const std::string& tunnelURL, bool start);

}  // namespace kelm::tunnel
