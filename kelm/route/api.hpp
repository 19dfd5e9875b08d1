#pragma once
// /api/route and /api/relay: show and change which way this machine is
// reached, and restart the route child through the tunnel keeper.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kelm/httpd/routes.hpp"
#include "kelm/route/route.hpp"

namespace kelm::route {

struct RouteControl {
  std::string Home;
  std::function<void()> Cycle;           // the keeper's cycle; absent outside an agent
  std::function<TunnelStatus()> Status;  // the keeper's status
  std::function<Tailnet()> TailnetOf;    // Detect, by default

  RouteStatus Snapshot() const;
};

// Serves both paths; without a control (a share without a tunnel) both
// answer 409.
class RouteAPI : public httpd::Routes, public httpd::ServesAbility {
 public:
  explicit RouteAPI(std::optional<RouteControl> control) : c_(std::move(control)) {}
  void routes(httpd::Table& t) override;
  void versionLevels(nlohmann::json& v) const override {
    if (Serves()) v["route"] = 1, v["relay"] = 1;
  }
  bool Serves() const override { return c_.has_value(); }

 private:
  // GET and PUT /api/route; GET, PUT and DELETE /api/relay.
  void routeState(httpd::ResponseWriter& w, httpd::Request& r);
  void setRoute(httpd::ResponseWriter& w, httpd::Request& r);
  void relayState(httpd::ResponseWriter& w, httpd::Request& r);
  void setRelay(httpd::ResponseWriter& w, httpd::Request& r);
  void resetRelay(httpd::ResponseWriter& w, httpd::Request& r);
  void relayChanged(httpd::ResponseWriter& w);
  Json relayStatus(const std::optional<TunnelStatus>& tunnel) const;
  void cycleSoon() const;
  std::optional<RouteControl> c_;
};

// GET /api/tunnel: the route to the outside as its keeper tells it, from
// memory (it is asked on the server's loop).
class TunnelStatusRoute final : public httpd::Routes {
 public:
  // None: a share without a route, which answers the empty state.
  explicit TunnelStatusRoute(std::function<TunnelStatus()> status) : status_(std::move(status)) {}
  void routes(httpd::Table& t) override;

 private:
  void tunnel(httpd::ResponseWriter& w, httpd::Request& r);
  std::function<TunnelStatus()> status_;
};

}  // namespace kelm::route
