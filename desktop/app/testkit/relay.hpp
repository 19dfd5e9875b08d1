#pragma once
// For tests that stand between the desktop and a share's agent: a request
// carried on to the agent on loopback and its answer written back, its
// body first given to `rewrite` when one is given.

#include <chrono>
#include <functional>
#include <string>

#include "kelm/base/http_client.hpp"
#include "kelm/httpd/server.hpp"

namespace desk_test {

inline void relay_to_agent(int upstream, kelm::httpd::ResponseWriter& w, kelm::httpd::Request& r,
                           const std::function<void(std::string&)>& rewrite = {}) {
  kelm::http::Request up;
  up.method = r.method;
  up.url = "http://127.0.0.1:" + std::to_string(upstream) + r.target;
  up.body = r.body;
  for (auto& [k, v] : r.header.all())
    if (k != "Host" && k != "host" && k != "Content-Length" && k != "content-length") up.headers.emplace_back(k, v);
  up.timeout = std::chrono::seconds(20);
  auto a = kelm::http::send(up);
  if (!a) {
    w.write_header(502);
    return;
  }
  if (rewrite) rewrite(a->body);
  for (auto& [k, v] : a->headers)
    if (k == "content-type" || k == "Content-Type") w.header().set(k, v);
  w.write_header(static_cast<int>(a->status));
  w.write(a->body);
}

}  // namespace desk_test
