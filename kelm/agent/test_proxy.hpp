#pragma once
// For the agent's tests: the real router on a real loopback server, with the
// services a test wires through its options, and a client for it.

#include <memory>
#include <utility>

#include "kelm/agent/router.hpp"
#include "kelm/testkit/served.hpp"

namespace kelm::agent::testing {

class Served : public testkit::Served {
 public:
  explicit Served(ProxyOptions po) : Served(std::make_shared<Proxy>(std::move(po))) {}
  std::shared_ptr<Proxy> proxy;

 private:
  explicit Served(std::shared_ptr<Proxy> p)
      : testkit::Served([p](httpd::ResponseWriter& w, httpd::Request& r) { p->ServeHTTP(w, r); }, inlined(p)),
        proxy(p) {}
  // As the agent serves: what cannot block on the loop, the rest on workers.
  static httpd::ServerOptions inlined(const std::shared_ptr<Proxy>& p) {
    httpd::ServerOptions o;
    o.inline_handler = [p](httpd::ResponseWriter& w, httpd::Request& r) { return p->ServeInline(w, r); };
    return o;
  }
};

}  // namespace kelm::agent::testing
