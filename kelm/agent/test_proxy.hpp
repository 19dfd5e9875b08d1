#pragma once
// For the agent's tests: the real router on a real loopback server, with the
// services a test wires through its options, and a client for it.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kelm/agent/router.hpp"
#include "kelm/base/http_client.hpp"
#include "kelm/httpd/server.hpp"

namespace kelm::agent::testing {

class Served {
 public:
  explicit Served(ProxyOptions po) : proxy(std::make_shared<Proxy>(std::move(po))) {
    server = std::make_unique<httpd::Server>(
        [p = proxy](httpd::ResponseWriter& w, httpd::Request& r) { p->ServeHTTP(w, r); });
    auto listened = server->listen("127.0.0.1", 0);
    EXPECT_TRUE(listened) << listened.error().message();
    server->start();
  }
  ~Served() { server->shutdown(std::chrono::seconds(1)); }

  http::Response call(const std::string& method, const std::string& target, const std::string& body = "",
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Request req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(server->port()) + target;
    req.body = body;
    req.headers = std::move(headers);
    if (!body.empty()) req.headers.emplace_back("content-type", "application/json");
    req.timeout = std::chrono::seconds(30);
    auto r = http::send(req);
    EXPECT_TRUE(r) << method << " " << target << ": " << (r ? "" : r.error().message());
    return r ? *r : http::Response{};
  }
  // The answer's status and body without its final line end.
  std::pair<long, std::string> answer(const std::string& method, const std::string& target,
                                      const std::string& body = "") {
    auto r = call(method, target, body);
    std::string b = r.body;
    if (!b.empty() && b.back() == '\n') b.pop_back();
    return {r.status, b};
  }

  std::shared_ptr<Proxy> proxy;
  std::unique_ptr<httpd::Server> server;
};

}  // namespace kelm::agent::testing
