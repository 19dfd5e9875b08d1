#pragma once
// The desktop core's one HTTP client: asynchronous on net_runtime, so no
// exchange ever holds a kelm-net thread. Connections are pooled per scheme,
// host and port; TLS checks the certificate and the host name; redirects are
// handed back as answers and no cookie is kept.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/core/error.hpp"
#include "desktop/core/net.hpp"

namespace varlith::core {

inline constexpr std::string_view kUserAgent = "varlith-desktop/0.2.0";
inline constexpr std::chrono::milliseconds kConnectLimit{10000};
inline constexpr std::chrono::milliseconds kDefaultExchangeLimit{20000};

// An absolute http or https URL, split the way requests need it.
struct Url {
  std::string scheme, host;  // host without brackets
  std::optional<std::uint16_t> port;
  std::string path = "/";
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  std::uint16_t effective_port() const;
  bool ipv6() const { return host.find(':') != std::string::npos; }
  // host, host:port, or [v6]:port, as the Host header and the URL carry it.
  std::string authority() const;
  std::string text() const;
};
std::optional<Url> parse_url(std::string_view text);

struct HttpRequest {
  std::string method = "GET";
  Url url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout = kDefaultExchangeLimit;
  // A longer body ends the exchange with a body error.
  std::uint64_t body_limit = std::uint64_t(1) << 30;
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Set when the body broke off or outlasted the limit after the head came:
  // "request or response body error" with its reason.
  std::optional<Error> body_error;
  std::string header(std::string_view name) const;
};

// One whole exchange within the request's limit. Fails with "error sending
// request for url (...)" and the reason as its cause when no head arrives.
Task<Result<HttpResponse>> http_send(HttpRequest rq);

// A header value a request may carry: no control byte but tab.
bool valid_header_value(std::string_view v);

}  // namespace varlith::core
