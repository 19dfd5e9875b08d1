/*
 * Makes a second Proxy from three of the router's options and shares it between the session and
 * address callbacks, which keep it alive as long as they exist.
 */
#include "kelm/agent/terminalwire.hpp"

namespace kelm::agent {

terminal::TerminalOptions TerminalsFrom(const ProxyOptions& po) {
  ProxyOptions ro;
  ro.DefaultSession = po.DefaultSession;
  ro.Mux = po.Mux;
  ro.TrustForwarded = po.TrustForwarded;
  auto rules = std::make_shared<const Proxy>(std::move(ro));
  terminal::TerminalOptions o;
  o.TtydPort = po.TtydPort;
  o.Mux = po.Mux;
  o.Session = [rules](const std::string& name) { return rules->session(name); };
  o.ClientIP = [rules](const Request& r) { return rules->clientIP(r); };
  return o;
}

}  // namespace kelm::agent
