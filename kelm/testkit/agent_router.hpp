#pragma once
// For the agent's tests: the real router on a real loopback server, with the
// services a test wires through its options, and a client for it.

#include <memory>
#include <utility>

#include "kelm/agent/router.hpp"
#include "kelm/testkit/served.hpp"

namespace kelm::testkit {

class AgentRouter : public Served {
 public:
  explicit AgentRouter(agent::ProxyOptions po) : AgentRouter(std::make_shared<agent::Proxy>(std::move(po))) {}
  std::shared_ptr<agent::Proxy> proxy;

 private:
  explicit AgentRouter(std::shared_ptr<agent::Proxy> p)
      : Served([p](httpd::ResponseWriter& w, httpd::Request& r) { p->ServeHTTP(w, r); }, inlined(p)), proxy(p) {}
  // As the agent serves: what cannot block on the loop, the rest on workers,
  // and each path's body limit as its entry says.
  static httpd::ServerOptions inlined(const std::shared_ptr<agent::Proxy>& p) {
    httpd::ServerOptions o;
    o.inline_handler = [p](httpd::ResponseWriter& w, httpd::Request& r) { return p->ServeInline(w, r); };
    o.body_limit = [p](const httpd::Request& r) { return p->table().bodyLimit(r); };
    o.stream_body = [p](const httpd::Request& r) { return p->table().streams(r); };
    return o;
  }
};

}  // namespace kelm::testkit
