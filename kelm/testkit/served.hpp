#pragma once
// A handler on a real loopback HTTP server, and a client for it: how a
// service's routes are tested without the whole agent.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kelm/base/http_client.hpp"
#include "kelm/httpd/routes.hpp"
#include "kelm/httpd/server.hpp"

namespace kelm::testkit {

class Served {
 public:
  explicit Served(httpd::Handler h, httpd::ServerOptions o = {}) {
    server = std::make_unique<httpd::Server>(std::move(h), std::move(o));
    auto listened = server->listen("127.0.0.1", 0);
    EXPECT_TRUE(listened) << listened.error().message();
    server->start();
  }
  // A service's routes alone; what they do not serve answers 404.
  explicit Served(std::shared_ptr<httpd::Routes> routes, httpd::ServerOptions o = {})
      : Served(
            [routes](httpd::ResponseWriter& w, httpd::Request& r) {
              if (!routes->ServeHTTP(w, r)) httpd::text(w, 404, "404 page not found\n");
            },
            std::move(o)) {}
  ~Served() { server->shutdown(std::chrono::seconds(1)); }

  std::string url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(server->port()) + target;
  }

  http::Response call(const std::string& method, const std::string& target, const std::string& body = "",
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Request req;
    req.method = method;
    req.url = url(target);
    req.body = body;
    req.headers = std::move(headers);
    if (!body.empty()) req.headers.emplace_back("content-type", "application/json");
    // Only a hang runs out: a handler under the sanitizers on a busy machine
    // can take many seconds.
    req.timeout = std::chrono::seconds(60);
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

  std::unique_ptr<httpd::Server> server;
};

}  // namespace kelm::testkit
