#pragma once
// Wiring the route to the outside into the agent: the tunnel keeper with
// what it starts, the route and relay paths, the handover path, and the
// first route child (or the one taken over from a predecessor).

#include <atomic>
#include <memory>

#include "kelm/agent/options.hpp"
#include "kelm/agent/router.hpp"
#include "kelm/tunnel/handover.hpp"
#include "kelm/tunnel/agentkeeper.hpp"
#include "kelm/tunnel/tunnel.hpp"

namespace kelm::agent {

struct RouteWiring {
  std::shared_ptr<tunnel::Keeper> keeper;  // none without a route
  std::shared_ptr<tunnel::Handover> handover;
  std::shared_ptr<std::atomic<int>> port = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<tunnel::RouteOrigin> origin = std::make_shared<tunnel::RouteOrigin>();
};

// The visitor address a request may carry, made what the connection it came
// on can vouch for: on the route origin with cloudflared behind it the
// header stands as its edge wrote it; behind a relay or tailscale, which
// report none, it becomes the origin's peer, one key for all their visitors
// and a mark that the request came from outside; on the agent's own port no
// visitor address is believed at all.
void VisitorAddress(httpd::Request& r, const tunnel::RouteOrigin* origin);

// Builds the keeper when there is a route, fills the router's tunnel and
// route slots and adds the handover to its services.
RouteWiring wireRoute(ProxyOptions& po, const Options& o, bool withRoute);
// Starts the first route child, or takes over the one named by --adopt-tunnel,
// and runs the keeper's restart loop.
void startRoute(RouteWiring& rw, const Options& o, int port);

}  // namespace kelm::agent
