#pragma once
// For tests that stand between the desktop and a real agent: a request sent
// on to the agent's port as it came (the client sets its own host and
// length), and the agent's answer written back.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "kelm/base/http_client.hpp"
#include "kelm/httpd/http.hpp"
#include "kelm/httpd/server.hpp"

namespace desk_test {

// `header` may change a header's value on the way (a token swapped).
inline std::optional<kelm::http::Response> forward_request(
    int port, const kelm::httpd::Request& r,
    const std::function<std::string(const std::string&, const std::string&)>& header = {}) {
  kelm::http::Request up;
  up.method = r.method;
  up.url = "http://127.0.0.1:" + std::to_string(port) + r.target;
  up.body = r.body;
  for (auto& [k, v] : r.header.all())
    if (k != "Host" && k != "host" && k != "Content-Length" && k != "content-length")
      up.headers.emplace_back(k, header ? header(k, v) : v);
  up.timeout = std::chrono::seconds(20);
  auto a = kelm::http::send(up);
  if (!a) return std::nullopt;
  return std::move(*a);
}

// The answer with its content type, or 502 when there was none.
inline void write_answer(kelm::httpd::ResponseWriter& w, const std::optional<kelm::http::Response>& a,
                         const std::string& body) {
  if (!a) {
    w.write_header(502);
    return;
  }
  for (auto& [k, v] : a->headers)
    if (k == "content-type" || k == "Content-Type") w.header().set(k, v);
  w.write_header(static_cast<int>(a->status));
  w.write(body);
}

// Both at once, the answer's body first given to `rewrite` when one is given.
inline void relay_to_agent(int upstream, kelm::httpd::ResponseWriter& w, kelm::httpd::Request& r,
                           const std::function<void(std::string&)>& rewrite = {}) {
  auto a = forward_request(upstream, r);
  if (a && rewrite) rewrite(a->body);
  write_answer(w, a, a ? a->body : std::string());
}

}  // namespace desk_test
