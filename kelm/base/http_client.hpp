#pragma once
// Blocking HTTP calls for the command line and checks (the agent's own server
// is asynchronous and lives elsewhere). One call, one deadline for all of it.

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelm/base/error.hpp"

namespace kelm::http {

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{5000};
  std::size_t max_body = 8 << 20;
  // A request in flight ends early (as a transport error) once this is stopped.
  std::stop_token stop{};
  // Follows up to 5 redirects (downloads); off, a redirect is the answer.
  bool follow_redirects = false;
};

struct Response {
  long status = 0;
  // The status line after the protocol, such as "404 Not Found" ("404" over HTTP/2).
  std::string status_text;
  std::string body;
  // The final answer's header lines in order, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  // The first value of a header, compared without regard to case; empty when absent.
  std::string header(std::string_view name) const;
};

// Fails on transport errors only; any HTTP status is an answer.
Result<Response> send(const Request& req);

}  // namespace kelm::http
