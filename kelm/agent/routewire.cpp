#include "kelm/agent/routewire.hpp"

#include <cstdlib>
#include <filesystem>

#include "kelm/httpd/netutil.hpp"
#include "kelm/home/home.hpp"
#include "kelm/route/api.hpp"
#include "kelm/route/route.hpp"
#include "kelm/tunnel/agentkeeper.hpp"
#include "kelm/base/files.hpp"

namespace kelm::agent {
namespace {

std::string selfPath() {
  if (const char* s = std::getenv("VARLITH_SELF"); s && *s) return s;
  return own_program().value_or("");
}

}  // namespace

RouteWiring wireRoute(ProxyOptions& po, const Options& o, bool withRoute) {
  RouteWiring rw;
  rw.handover = std::make_shared<tunnel::Handover>(o.token);
  po.Services.push_back(rw.handover);
  if (!withRoute) {
    po.Services.push_back(std::make_shared<route::RouteAPI>(std::nullopt));
    return rw;
  }
  std::string home = home::Dir();
  auto k = tunnel::NewRouteKeeper(home, selfPath(), rw.port, rw.origin);
  rw.keeper = k;
  po.Tunnel = [k] { return k->status(); };
  route::RouteControl rc;
  rc.Home = home;
  rc.Cycle = [k] { k->cycle(); };
  rc.Status = [k] { return k->status(); };
  rc.TailnetOf = route::Detect;
  po.Services.push_back(std::make_shared<route::RouteAPI>(rc));
  return rw;
}

void startRoute(RouteWiring& rw, const Options& o, int port) {
  rw.port->store(port);
  if (rw.keeper) tunnel::RunRouteKeeper(rw.keeper, home::Dir(), port, o.adoptPID, o.tunnelURL, o.tunnel);
}

void VisitorAddress(httpd::Request& r, const tunnel::RouteOrigin* origin) {
  if (origin && origin->edge) return;
  r.header.del("cf-connecting-ip");
  r.header.del("x-forwarded-for");
  if (!origin) return;
  std::string peer = httpd::hostOf(r.remote_addr);
  r.header.set("cf-connecting-ip", peer.empty() ? std::string("127.0.0.1") : peer);
}

}  // namespace kelm::agent
