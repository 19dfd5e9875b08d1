#pragma once
// Fetches from the internet on behalf of the vault (a plugin's requests, the
// plugin catalog and plugin downloads) that can never reach this machine or
// its networks: every address actually connected to, redirects included,
// must be public. Redirects are followed here, one request at a time, so the
// caller's rule sees each one; nothing comes from the environment (proxies,
// cookie, netrc or HSTS files) and no connection is kept.

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelm/base/error.hpp"

namespace kelm::docs {

// Whether an IP address in text form may be fetched from: not this machine,
// not a private, shared, link-local, multicast, reserved or unspecified
// address, nor one that carries such an IPv4 address inside IPv6 (mapped,
// compatible, NAT64, 6to4; Teredo always).
bool publicIP(std::string_view ip);
// The refusal of an address that is not public.
const Error& ErrNotPublic();

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct FetchRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;  // sent as given, in order
  std::string body;
  // For every request and redirect of the fetch together.
  std::chrono::steady_clock::time_point deadline;
  std::chrono::milliseconds connectTimeout{15000};
  // A longer answer body sets overflow and ends the fetch.
  std::size_t maxBody = 0;
  // Ends the fetch early.
  std::stop_token stop{};
  // Asked before each redirect with the requests made so far and the new URL;
  // an error ends the fetch with it.
  std::function<Result<>(int made, const std::string& to)> redirect;
};

struct Fetched {
  long status = 0;
  HeaderList headers;  // the final answer's, names as sent
  std::string body;
  bool overflow = false;  // the body is cut off past maxBody
};

// Fails when no answer came (no connection, a refused address or redirect,
// the deadline); any status is an answer.
Result<Fetched> guardedFetch(const FetchRequest& req);

// A URL's scheme and host as libcurl reads it, and the URL written back out;
// none when it does not parse.
struct ParsedURL {
  std::string scheme, host, url;
};
Result<ParsedURL> parseURL(const std::string& url);

// What the fetches stand on that tests replace: the shipped build has only
// the definitions in fetch_seam.cpp. A test program links its own, and no
// input at run time can change them.
namespace seam {
// Whether a connection to this address may be made.
bool dialAllowed(const sockaddr* addr, socklen_t len);
// Entries for libcurl's connect-to list ("host:port:connect-host:connect-port").
std::vector<std::string> connectTo();
}  // namespace seam

}  // namespace kelm::docs
